// Class and method registry: loaded classes, their methods, the method list
// of each class, and the two caches that snapshots fill. Everything here,
// record lines included, is guarded by methods_lock ("_methods_lock").
#ifndef ORVIK_REGISTRY_CLASS_REGISTRY_H
#define ORVIK_REGISTRY_CLASS_REGISTRY_H

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/agent_state.h"
#include "stream/stream_format.h"

namespace orvik {

struct MethodRecord {
    std::unique_ptr<Text512> line;  // method line, formatted by the first snapshot that needs it
    vm_id class_id = 0;
    vm_id method_id = 0;
    const char* name = nullptr;       // the VM's string, or its copy in text_copies in hotspot mode
    const char* signature = nullptr;  // likewise
    // Hotspot mode: the name and signature copied into one block sized to
    // them (see copy_texts); null without hotspot mode.
    std::unique_ptr<char[]> text_copies;
};

struct ClassRecord {
    std::unique_ptr<Text512> line;       // class line, formatted on first use
    const char* name = nullptr;          // the VM's string, or its copy in text_copies in hotspot mode
    const char* source_name = nullptr;   // null when the VM gave none
    vm_id class_id = 0;
    // Hotspot mode: the name and source name copied into one block sized to
    // them, shared between a record and its cache copies so it is released
    // with the last record holding it.
    std::shared_ptr<const char[]> text_copies;
};

// Copies FIRST and SECOND into one block sized to them: each cut to its first
// 511 characters and terminated, an absent (null) text left absent and given
// no room. Points FIRST_COPY and SECOND_COPY at the copies (null for an absent
// one); returns null when both are absent.
std::unique_ptr<char[]> copy_texts(const char* first, const char* second, const char*& first_copy,
                                   const char*& second_copy);

// A copy for the ClassCache: same texts, its own line (copied if formatted).
ClassRecord copy_class_record(const ClassRecord& record);

using MethodTable = std::map<vm_id, std::unique_ptr<MethodRecord>>;
using ClassTable = std::map<vm_id, ClassRecord>;
using ClassMethodIndex = std::map<vm_id, std::vector<vm_id>>;
using MethodCache = std::map<vm_id, MethodRecord*>;  // refers to method_table's records
using ClassCache = std::map<vm_id, ClassRecord>;     // owns its copies
// Method ids that a snapshot met in no table and whose class load event it
// asked the VM for; met unknown again, such a method gets stand-in lines.
using RequestedMethodSet = std::set<vm_id>;

// Agent-wide, created at load and never destroyed.
extern MethodTable& method_table;
extern ClassTable& class_table;
extern ClassMethodIndex& class_method_index;
extern MethodCache& method_cache;
extern ClassCache& class_cache;
extern RequestedMethodSet& requested_methods;

// Caller holds methods_lock for the whole call.
void on_class_load(const char* class_name, const char* source_name, jint num_methods, JVMPI_Method* methods,
                   jobjectID class_id);
// Takes methods_lock itself; prints "~MI <id>" for each removed method.
void on_class_unload(jobjectID class_id);

// Caller holds methods_lock.
RegistrySizes registry_sizes();

// Empties every table and cache (tests only).
void reset_class_registry();

}  // namespace orvik

#endif
