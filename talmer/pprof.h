// Profiles in pprof's format (profile.proto, gzipped), for `go tool pprof`
// and the tools that read it. The protobuf encoding is written here by hand:
// the profile needs five small messages, so no schema compiler or runtime
// library is involved. One sample type (samples/count); each sample carries
// a "thread" label. Not thread-safe: one builder per profile.
#ifndef TALMER_PPROF_H
#define TALMER_PPROF_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "talmer/flat_map.h"
#include "talmer/profile.h"

namespace talmer {

class PprofBuilder {
public:
    PprofBuilder();

    // Interned: the same name and file give the same id.
    std::uint64_t function(std::string_view name, std::string_view file);
    // Interned; LINE <= 0 (the VM did not know it) is written as 0.
    std::uint64_t location(std::uint64_t function, std::int64_t line);
    // LOCATIONS leaf first, as pprof lists them.
    void add_sample(const std::vector<std::uint64_t>& locations, std::string_view thread, std::int64_t count);
    // Wall-clock start and length of the profile; PERIOD_NANOS is the
    // sampling interval (0: unknown).
    void set_time(std::int64_t start_nanos, std::int64_t duration_nanos, std::int64_t period_nanos);
    void add_comment(std::string_view text);

    // The serialized Profile message, not compressed.
    std::string encode() const;

private:
    std::int64_t str(std::string_view s);

    std::vector<std::string> strings_;
    std::unordered_map<std::string, std::int64_t, SeededStringHash> string_ids_;
    std::string functions_, locations_, samples_;  // encoded repeated fields
    std::vector<std::int64_t> comments_;
    std::unordered_map<std::string, std::uint64_t, SeededStringHash> function_ids_;
    FlatMap64 location_ids_;  // (function, line) -> location id
    std::string key_;                  // function's scratch
    std::string last_thread_;          // add_sample's last thread name and its string
    std::int64_t last_thread_id_ = 0;
    bool has_last_thread_ = false;
    std::uint64_t next_function_ = 1, next_location_ = 1;
    std::int64_t start_nanos_ = 0, duration_nanos_ = 0, period_nanos_ = 0;
    std::int64_t samples_str_, count_str_, thread_str_, wall_str_, nanoseconds_str_;
};

// gzip (RFC 1952) of DATA, at zlib's fastest level: a large profile is
// compressed in pieces on several threads, each piece primed with the end of
// the one before, joined into one gzip member. False with ERROR set when
// zlib fails.
bool gzip_compress(std::string_view data, std::string& out, std::string& error);

// A Profile as profile.pb.gz: one location per shown frame (with its line
// under the lines option), one function per method. MODE ("cpu" or "wall")
// is kept as the profile's comment. Empty with ERROR set if compression fails.
std::string pprof_gz(const Profile& profile, const std::string& mode, std::string& error);

}  // namespace talmer

#endif
