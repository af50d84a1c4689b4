// The list as assistive technology sees it. Qt's own description of a
// table has no room for controls inside a cell, and the disclosure
// triangles of folder rows are controls: this one has the same shape (a
// table of header cells and cells, numbered as the view numbers them in its
// accessibility events) and gives every folder's name cell one child, its
// disclosure button ("展开" or "收起"), which expands or collapses the
// folder when pressed. Column headers describe the sort indicator
// ("升序" or "降序").
#pragma once

namespace pw::table {

// Makes Qt describe every FileTableView this way; safe to call repeatedly.
void installFileTableAccessibility();

}  // namespace pw::table
