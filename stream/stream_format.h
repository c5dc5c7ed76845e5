// Every text that goes to the collector: number forms, the thread text block,
// method and class lines, the fixed lines of a snapshot message and the end
// marker. Appending functions write into a caller-owned buffer whose capacity
// is reserved once, so the per-frame path neither formats with printf nor
// allocates.
#ifndef ORVIK_STREAM_STREAM_FORMAT_H
#define ORVIK_STREAM_STREAM_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/agent_state.h"
#include "stream/markers.h"

namespace orvik {

// A 512-byte text: at most 511 characters, always terminated.
struct Text512 {
    static constexpr std::size_t kCapacity = 512;
    char text[kCapacity];
    std::uint16_t length;  // characters before the terminator
};

// Stores S (null counts as empty) cut to its first 511 characters.
void text_set(Text512& out, const char* s);

// Every VM text written into a line (names, signatures, the description,
// property values) has its line feeds and carriage returns replaced by the
// two characters backslash-n and backslash-r, so it cannot end its line early; every
// other byte is kept. The formatters below do this themselves.
void append_line_text(std::string& out, const char* text);  // null appends nothing

// "%s\n%s\n%s\n" of the three names, "null" for each absent one; cut at 511.
// The escapes count towards the cut, which may fall between their two characters.
void format_text_block(Text512& out, const char* name, const char* group, const char* parent);
// "%08X %08X %s %s": class id, method id, name, signature; cut at 511.
void format_method_line(Text512& out, vm_id class_id, vm_id method_id, const char* name, const char* signature);
// "%08X %s %s": class id, name, source name or "unknown"; cut at 511.
void format_class_line(Text512& out, vm_id class_id, const char* name, const char* source_name);

// Number forms. Identifiers: upper-case hex, zero-filled to at least 8 digits.
void append_identifier(std::string& out, vm_id id);
void append_unsigned(std::string& out, std::uint32_t value);
void append_signed(std::string& out, std::int32_t value);

// Lines of a snapshot message, each with its line feed.
void append_message_start(std::string& out, std::uint32_t thread_count);  // comment line + count alone
void append_thread_start(std::string& out, vm_id thread_key);             // comment line + key alone
void append_text_block(std::string& out, const Text512& block);          // as stored, nothing added
void append_unsigned_line(std::string& out, std::uint32_t value);
void append_signed_line(std::string& out, std::int32_t value);
void append_num_frames(std::string& out, std::int32_t num_frames);        // comment line + count alone
void append_frame_line(std::string& out, vm_id method_id, std::int32_t lineno);
// The frame lines of COUNT frames, first to last, as append_frame_line writes
// each (COUNT <= 0: nothing).
void append_frame_lines(std::string& out, const JVMPI_CallFrame* frames, std::int32_t count);
void append_methods_count(std::string& out, std::uint32_t count);         // comment line + count alone
void append_record_line(std::string& out, const Text512& line);          // the line and a line feed
void append_classes_count(std::string& out, std::uint32_t count);         // comment line + count alone
void append_end_message(std::string& out);

inline constexpr const char (&kEndMarker)[sizeof markers::kEndMarker] = markers::kEndMarker;

}  // namespace orvik

#endif
