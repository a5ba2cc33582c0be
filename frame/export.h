// Marks the names that libQELServerPair exports; everything else is hidden.
//
// QEL_EXPORT is the one mark of a name that the module's exported interface
// pins: the method table and GetAPITable, the three handlers, IsFileExist
// and SplitString, and in VORN_QEL GenErr, IsFail, the GetParam family,
// JsonCompare, JsonSorter, SortAndMaskJson and AttrWriter. Their names,
// namespaces and parameter lists are fixed by the module's callers (the
// linker's version script, frame/exports.map, lets exactly these out, and a
// test compares the library's symbols with them). Every other name in
// VORN_QEL and VORN_QEL::registry is the module's own and may change freely.
#pragma once

#define QEL_EXPORT __attribute__((visibility("default")))
