/*
 * Opens the storage dialog over a window and connects it with that window's controller, registry
 * and volumes. The dialog's actions are built before the model and the sheet, so they hold shared
 * boxes of guarded pointers that are filled in once both exist. A refresh of the mounted volumes
 * and a change in the registry both end in setLocations() on the model, computed from one shared
 * device list. The dialog deletes itself on closing and takes the model with it.
 */
#include "app/storage_sheet.h"

#include <QFileDialog>
#include <QPointer>
#include <memory>
#include <vector>

#include "app/storage_service.h"
#include "platform/runtime/task.h"
#include "sources/device.h"
#include "storage_ui/storage_dialog.h"
#include "window/managed_sources.h"

namespace pw::app {

namespace {

// Asks for a cloud-drive folder with the desktop's folder chooser.
void pickFolder(QWidget* parent, std::function<void(platform::Result<QUrl>)> picked) {
  auto* chooser = new QFileDialog(parent, "选择文件夹");
  chooser->setFileMode(QFileDialog::Directory);
  chooser->setOption(QFileDialog::ShowDirsOnly);
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  chooser->setWindowModality(Qt::WindowModal);
  // Cancelling emits no urlSelected, so picked is then not called at all.
  QObject::connect(chooser, &QFileDialog::urlSelected, chooser,
                   [picked](const QUrl& url) { picked(url); });
  chooser->open();
}

// A coroutine that may finish after its caller has returned, so it takes its arguments by value.
// The guard turns null if the sheet is closed while the volumes are being read.
platform::Task<void> readVolumes(QPointer<storage::StorageDialogModel> model,
                                 std::shared_ptr<std::vector<sources::Device>> devices,
                                 platform::Volumes* volumes) {
  auto mounted = co_await sources::Device::mounted(volumes);
  // When the sheet is gone or the read failed, the device list and the shown locations stay as
  // they were.
  if (!model || !mounted) co_return;
  *devices = std::move(*mounted);
  // The shared list has been replaced by now, so later registry signals also work with the new
  // devices.
  model->setLocations(model->connections().locations(*devices));
}

}  // namespace

// Returns null, with nothing opened, when the window's connections are not a StorageService.
// Otherwise the dialog is already open on return and belongs to parent.
QDialog* openStorageSheet(window::FrameActions& frame, QWidget* parent) {
  window::BrowserController& controller = frame.controller();
  auto* service = dynamic_cast<StorageService*>(&controller.services().connections);
  if (!service) return nullptr;
  storage::StorageConnections& registry = service->registry();
  // Starts from the volumes the controller already knows, so the sheet has locations to show
  // before any refresh. The vector is shared with the refresh and update lambdas.
  auto devices = std::make_shared<std::vector<sources::Device>>(controller.state().volumes);
  platform::Volumes* volumes = controller.services().volumes;

  // The model and the sheet are made after their actions: these reach them
  // through guards filled in below.
  auto model = std::make_shared<QPointer<storage::StorageDialogModel>>();
  auto sheet = std::make_shared<QPointer<QWidget>>();
  QPointer<QWidget> window(parent);
  storage::StorageDialogActions actions;
  // The guard is read when the action runs; at this point it is still empty.
  actions.refresh = [model, devices, volumes] {
    platform::spawn(readVolumes(*model, devices, volumes));
  };
  actions.open = [&controller, window](const QUrl& url) {
    if (window) controller.go(url.toLocalFile().toStdString());
  };
  QPointer<window::FrameActions> frameGuard(&frame);
  actions.authorize = [frameGuard](const QUrl& url) {
    if (!frameGuard) return;
    std::string path = url.toLocalFile().toStdString();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    frameGuard->authorize(path);
  };
  actions.prompts = [sheet, window]() -> std::shared_ptr<platform::MountPrompts> {
    // Prompts hang on the sheet while it exists, and otherwise on the window beneath.
    return std::make_shared<storage::ui::DialogPrompts>(*sheet ? sheet->data() : window.data());
  };
  // The registry's NAS list and pause, when the window has the
  // application's registry.
  auto* sources = dynamic_cast<window::ManagedSourceRegistry*>(&controller.services().registry);
  sources::NASLocations* nas = sources ? &sources->manager().nas() : nullptr;
  // The index, when there is one, has the last word on the paused state. Without it the source
  // manager is asked, and with neither the result is false.
  const bool paused = controller.services().index ? controller.services().index->paused()
                                                  : sources && sources->manager().paused();
  auto* owned = new storage::StorageDialogModel(registry, nas, registry.locations(*devices), paused,
                                                std::move(actions));
  *model = owned;
  auto update = [owned, &registry, devices] { owned->setLocations(registry.locations(*devices)); };
  // The model is the receiver, so these connections end with it and update never runs on a deleted
  // model.
  QObject::connect(&registry, &storage::StorageConnections::foldersChanged, owned, update);
  QObject::connect(&registry, &storage::StorageConnections::aliasesChanged, owned, update);

  auto* dialog = new storage::ui::StorageDialog(*owned, pickFolder, parent);
  owned->setParent(dialog);  // deleted after the dialog's own teardown, which still reads it
  *sheet = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  return dialog;
}

}  // namespace pw::app
