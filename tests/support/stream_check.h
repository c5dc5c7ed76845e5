// An independent validator of the bytes a collector received from one agent
// connection. It knows the stream's grammar but shares no code with the
// agent, so it catches formatting faults the agent's own helpers would hide.
//
// It checks: the stream is a sequence of units (header line + snapshot
// message), optionally closed by the end marker "/*done*/" with nothing after
// it; every header is identical to the first and has the process id and the
// nine system properties in order; every count line matches the lines that
// follow it; thread keys, method ids and class ids are strictly ascending;
// the method lines are exactly the distinct methods of the frames and the
// class lines exactly the distinct classes of the method lines; no NUL and no
// carriage return anywhere.
//
// Limits: names that contain a line feed, and lines cut at 511 characters,
// are outside its grammar and are reported as errors.
#ifndef ORVIK_TESTS_SUPPORT_STREAM_CHECK_H
#define ORVIK_TESTS_SUPPORT_STREAM_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::test {

struct StreamFrame {
    std::uint64_t method_id = 0;
    std::int32_t lineno = 0;
};

struct StreamThread {
    std::uint64_t key = 0;
    std::string name, group, parent;
    std::uint32_t sequence = 0;
    std::int32_t status = 0;
    std::int32_t num_frames = 0;
    std::vector<StreamFrame> frames;
};

struct StreamMethod {
    std::uint64_t class_id = 0;
    std::uint64_t method_id = 0;
    std::string rest;  // name, a space, signature
};

struct StreamClass {
    std::uint64_t class_id = 0;
    std::string rest;  // name, a space, source name or "unknown"
};

struct StreamMessage {
    std::string text;  // the message's bytes, from "// start_message" to the end line's line feed
    std::vector<StreamThread> threads;
    std::vector<StreamMethod> methods;
    std::vector<StreamClass> classes;
};

struct StreamCheckOptions {
    // The stream must end with the end marker (false: it may be absent).
    bool expect_end_marker = true;
    // A last unit cut short (a collector that closed early) is not an error;
    // it is reported in truncated_tail and not counted as a unit.
    bool allow_truncated_tail = false;
};

struct StreamCheck {
    std::vector<std::string> errors;  // empty when the stream is valid
    std::string header;               // the first header line, without its line feed
    std::vector<StreamMessage> messages;
    std::size_t unit_bytes = 0;  // bytes of all complete units, headers included
    bool end_marker = false;
    bool truncated_tail = false;

    bool ok() const { return errors.empty(); }
    std::size_t units() const { return messages.size(); }
    std::string summary() const;  // the errors, one per line
};

StreamCheck check_stream(const std::string& bytes, const StreamCheckOptions& options = {});

// The nine system properties of a header line, in order.
extern const char* const kHeaderPropertyNames[9];

}  // namespace orvik::test

#endif
