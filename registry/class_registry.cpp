/*
 * Keeps the tables of loaded classes and methods in step with the VM's load and unload events. A
 * load lists the class's method ids, adds records for ids not yet known and then adds the class
 * record; an unload follows that list to remove and announce the methods, then drops the class.
 * Record texts point at the VM's strings or, in hotspot mode, into a block that the record holds.
 * The method cache has bare pointers into the method table, so its entries must never outlast the
 * records.
 */
#include "registry/class_registry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace orvik {

// Never destroyed: the sampler may still be inside a snapshot while the
// process exits and runs static destructors.
MethodTable& method_table = *new MethodTable;
ClassTable& class_table = *new ClassTable;
ClassMethodIndex& class_method_index = *new ClassMethodIndex;
MethodCache& method_cache = *new MethodCache;
ClassCache& class_cache = *new ClassCache;
RequestedMethodSet& requested_methods = *new RequestedMethodSet;

namespace {

std::unique_ptr<MethodRecord> make_method_record(const JVMPI_Method& method, vm_id class_id, bool hotspot) {
    auto record = std::make_unique<MethodRecord>();
    record->class_id = class_id;
    record->method_id = id_of(method.method_id);
    if (hotspot) {
        record->text_copies = copy_texts(method.method_name, method.method_signature, record->name, record->signature);
    } else {
        record->name = method.method_name;
        record->signature = method.method_signature;
    }
    return record;
}

ClassRecord make_class_record(const char* class_name, const char* source_name, vm_id class_id, bool hotspot) {
    ClassRecord record;
    record.class_id = class_id;
    if (hotspot) {
        record.text_copies = copy_texts(class_name, source_name, record.name, record.source_name);
    } else {
        record.name = class_name;
        record.source_name = source_name;
    }
    return record;
}

// LINE is the caller's buffer, reused from one method to the next; the flush pushes each line out
// of stdio's buffer at once.
void print_removal_line(std::string& line, vm_id method_id) {
    line.assign("~MI ");
    append_identifier(line, method_id);
    line.push_back('\n');
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::unique_ptr<char[]> copy_texts(const char* first, const char* second, const char*& first_copy,
                                   const char*& second_copy) {
    // Reads at most 511 characters of S: the VM's text need not end soon.
    const auto kept = [](const char* s) {
        std::size_t n = 0;
        while (n < Text512::kCapacity - 1 && s[n] != '\0') ++n;
        return n;
    };
    const std::size_t first_length = first != nullptr ? kept(first) : 0;
    const std::size_t second_length = second != nullptr ? kept(second) : 0;
    // A terminator is counted for each text present, so "run" and "()V" need 4 + 4 = 8 bytes and
    // the second copy starts at offset 4. An empty text still takes one byte, which keeps it
    // distinct from an absent one.
    const std::size_t size = (first != nullptr ? first_length + 1 : 0) + (second != nullptr ? second_length + 1 : 0);
    first_copy = nullptr;
    second_copy = nullptr;
    if (size == 0) return nullptr;

    auto block = std::make_unique<char[]>(size);
    char* at = block.get();
    if (first != nullptr) {
        std::memcpy(at, first, first_length);
        at[first_length] = '\0';
        first_copy = at;
        at += first_length + 1;
    }
    if (second != nullptr) {
        std::memcpy(at, second, second_length);
        at[second_length] = '\0';
        second_copy = at;
    }
    return block;
}

ClassRecord copy_class_record(const ClassRecord& record) {
    ClassRecord copy;
    if (record.line) copy.line = std::make_unique<Text512>(*record.line);
    copy.name = record.name;
    copy.source_name = record.source_name;
    copy.class_id = record.class_id;
    // Sharing the block keeps the copied name pointers valid after the original record is gone.
    // For a record made outside hotspot mode it is null, and the names still point at the VM's
    // strings.
    copy.text_copies = record.text_copies;
    return copy;
}

void on_class_load(const char* class_name, const char* source_name, jint num_methods, JVMPI_Method* methods,
                   jobjectID class_id) {
    // Decided once per event: the mode in force when the records are made.
    const bool hotspot = hotspot_mode();
    const vm_id cid = id_of(class_id);

    // Creates an empty list even for a class without methods. A second load of the same class id
    // appends to the list, so a method id can appear in it twice.
    std::vector<vm_id>& method_list = class_method_index[cid];
    if (num_methods > 0 && methods != nullptr) {
        method_list.reserve(method_list.size() + static_cast<std::size_t>(num_methods));
        for (jint i = 0; i < num_methods; ++i) {
            const JVMPI_Method& method = methods[i];
            const vm_id mid = id_of(method.method_id);
            // A method id already registered keeps its record (class id,
            // texts and line); the class still lists it.
            auto [it, inserted] = method_table.try_emplace(mid);
            if (inserted) it->second = make_method_record(method, cid, hotspot);
            method_list.push_back(mid);
        }
    }

    if (class_table.find(cid) == class_table.end()) {
        class_table.emplace(cid, make_class_record(class_name, source_name, cid, hotspot));
    }
}

void on_class_unload(jobjectID class_id) {
    const vm_id cid = id_of(class_id);
    std::string line;
    line.reserve(32);

    MonitorHold hold(methods_lock);
    auto list = class_method_index.find(cid);
    if (list != class_method_index.end()) {
        for (vm_id mid : list->second) {
            // Takes over the record so that it lives until its removal line is printed. An id
            // listed twice is no longer found the second time and prints no second line.
            std::unique_ptr<MethodRecord> record;
            auto it = method_table.find(mid);
            if (it != method_table.end()) {
                record = std::move(it->second);
                method_table.erase(it);
            }
            // The cache refers to the table's record: drop it before the record goes.
            method_cache.erase(mid);
            if (record) print_removal_line(line, record->method_id);
        }
        // Erased only after the loop, which walks the vector inside this entry.
        class_method_index.erase(list);
    }
    class_table.erase(cid);
    class_cache.erase(cid);
}

RegistrySizes registry_sizes() {
    return RegistrySizes{method_table.size(), class_table.size(), method_cache.size(), class_cache.size()};
}

void reset_class_registry() {
    // With the requested ids forgotten, a method met unknown after the reset counts as not yet
    // asked for.
    requested_methods.clear();
    method_cache.clear();
    class_cache.clear();
    class_method_index.clear();
    class_table.clear();
    method_table.clear();
}

}  // namespace orvik
