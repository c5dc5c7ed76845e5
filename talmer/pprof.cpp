#include "talmer/pprof.h"

#include <zlib.h>

namespace talmer {

namespace {

// Field numbers of profile.proto.
enum : std::uint32_t {
    kProfileSampleType = 1,
    kProfileSample = 2,
    kProfileLocation = 4,
    kProfileFunction = 5,
    kProfileStringTable = 6,
    kProfileTimeNanos = 9,
    kProfileDurationNanos = 10,
    kProfilePeriodType = 11,
    kProfilePeriod = 12,
    kProfileComment = 13,
    kProfileDefaultSampleType = 14,
    kValueTypeType = 1,
    kValueTypeUnit = 2,
    kSampleLocationId = 1,
    kSampleValue = 2,
    kSampleLabel = 3,
    kLabelKey = 1,
    kLabelStr = 2,
    kLocationId = 1,
    kLocationLine = 4,
    kLineFunctionId = 1,
    kLineLine = 2,
    kFunctionId = 1,
    kFunctionName = 2,
    kFunctionSystemName = 3,
    kFunctionFilename = 4,
};

constexpr std::uint32_t kVarint = 0, kBytes = 2;

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

void put_tag(std::string& out, std::uint32_t field, std::uint32_t wire) { put_varint(out, (field << 3) | wire); }

// int64 fields are varints of the two's complement value.
void put_int(std::string& out, std::uint32_t field, std::int64_t v) {
    if (v == 0) return;  // proto3: zero is the default and is not written
    put_tag(out, field, kVarint);
    put_varint(out, static_cast<std::uint64_t>(v));
}

void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_tag(out, field, kBytes);
    put_varint(out, bytes.size());
    out.append(bytes.data(), bytes.size());
}

std::string value_type(std::int64_t type, std::int64_t unit) {
    std::string m;
    put_int(m, kValueTypeType, type);
    put_int(m, kValueTypeUnit, unit);
    return m;
}

}  // namespace

PprofBuilder::PprofBuilder() {
    str("");  // index 0 is the empty string
    samples_str_ = str("samples");
    count_str_ = str("count");
    thread_str_ = str("thread");
    wall_str_ = str("wall");
    nanoseconds_str_ = str("nanoseconds");
}

std::int64_t PprofBuilder::str(std::string_view s) {
    auto [it, fresh] = string_ids_.try_emplace(std::string(s), static_cast<std::int64_t>(strings_.size()));
    if (fresh) strings_.emplace_back(s);
    return it->second;
}

std::uint64_t PprofBuilder::function(std::string_view name, std::string_view file) {
    std::string key(name);
    key += '\0';
    key.append(file.data(), file.size());
    auto [it, fresh] = function_ids_.try_emplace(std::move(key), next_function_);
    if (!fresh) return it->second;
    std::string m;
    put_int(m, kFunctionId, static_cast<std::int64_t>(next_function_));
    std::int64_t n = str(name);
    put_int(m, kFunctionName, n);
    put_int(m, kFunctionSystemName, n);
    put_int(m, kFunctionFilename, str(file));
    put_bytes(functions_, kProfileFunction, m);
    return next_function_++;
}

std::uint64_t PprofBuilder::location(std::uint64_t function, std::int64_t line) {
    if (line < 0) line = 0;
    std::uint64_t key = (function << 32) ^ static_cast<std::uint64_t>(line);
    auto [it, fresh] = location_ids_.try_emplace(key, next_location_);
    if (!fresh) return it->second;
    std::string l;
    put_int(l, kLineFunctionId, static_cast<std::int64_t>(function));
    put_int(l, kLineLine, line);
    std::string m;
    put_int(m, kLocationId, static_cast<std::int64_t>(next_location_));
    put_bytes(m, kLocationLine, l);
    put_bytes(locations_, kProfileLocation, m);
    return next_location_++;
}

void PprofBuilder::add_sample(const std::vector<std::uint64_t>& locations, std::string_view thread,
                              std::int64_t count) {
    std::string m, ids;
    for (std::uint64_t id : locations) put_varint(ids, id);
    put_bytes(m, kSampleLocationId, ids);  // packed
    std::string value;
    put_varint(value, static_cast<std::uint64_t>(count));
    put_bytes(m, kSampleValue, value);
    std::string label;
    put_int(label, kLabelKey, thread_str_);
    put_int(label, kLabelStr, str(thread));
    put_bytes(m, kSampleLabel, label);
    put_bytes(samples_, kProfileSample, m);
}

void PprofBuilder::add_comment(std::string_view text) { comments_.push_back(str(text)); }

void PprofBuilder::set_time(std::int64_t start_nanos, std::int64_t duration_nanos, std::int64_t period_nanos) {
    start_nanos_ = start_nanos;
    duration_nanos_ = duration_nanos;
    period_nanos_ = period_nanos;
}

std::string PprofBuilder::encode() const {
    std::string out;
    put_bytes(out, kProfileSampleType, value_type(samples_str_, count_str_));
    out += samples_;
    out += locations_;
    out += functions_;
    for (const std::string& s : strings_) put_bytes(out, kProfileStringTable, s);
    put_int(out, kProfileTimeNanos, start_nanos_);
    put_int(out, kProfileDurationNanos, duration_nanos_);
    if (period_nanos_ > 0) {
        put_bytes(out, kProfilePeriodType, value_type(wall_str_, nanoseconds_str_));
        put_int(out, kProfilePeriod, period_nanos_);
    }
    for (std::int64_t c : comments_) put_int(out, kProfileComment, c);
    put_int(out, kProfileDefaultSampleType, samples_str_);
    return out;
}

bool gzip_compress(std::string_view data, std::string& out, std::string& error) {
    if (data.size() > UINT32_MAX / 2) {
        error = "gzip: the profile is too large";
        return false;
    }
    z_stream z{};
    // 15 window bits plus 16: a gzip wrapper instead of zlib's.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "gzip: cannot start zlib";
        return false;
    }
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) {
        error = "gzip: zlib could not compress the profile";
        return false;
    }
    return true;
}

std::string pprof_gz(const Profile& p, const std::string& mode, std::string& error) {
    PprofBuilder builder;
    std::vector<std::uint64_t> location_of_frame(p.frames().size(), 0);
    std::vector<std::uint64_t> locations;
    // One sample per leaf of each thread's tree.
    for (const ThreadInfo& t : p.threads()) {
        if (t.samples == 0) continue;
        std::vector<std::uint32_t> todo{t.root};
        while (!todo.empty()) {
            std::uint32_t n = todo.back();
            todo.pop_back();
            const Node& node = p.nodes()[n];
            for (std::uint32_t c = node.first_child; c != Node::kNone; c = p.nodes()[c].next_sibling) todo.push_back(c);
            if (node.self == 0 || node.frame == Node::kNone) continue;
            locations.clear();
            for (std::uint32_t m = n; p.nodes()[m].frame != Node::kNone; m = p.nodes()[m].parent) {
                std::uint32_t f = p.nodes()[m].frame;
                if (location_of_frame[f] == 0) {
                    const FrameInfo& frame = p.frames()[f];
                    const MethodInfo& method = p.methods()[frame.method];
                    location_of_frame[f] = builder.location(builder.function(method.name, method.file),
                                                            p.options().lines ? frame.line : 0);
                }
                locations.push_back(location_of_frame[f]);
            }
            builder.add_sample(locations, t.name, static_cast<std::int64_t>(node.self));
        }
    }
    builder.add_comment("talmer, mode " + mode);
    std::string out;
    if (!gzip_compress(builder.encode(), out, error)) return {};
    return out;
}

}  // namespace talmer
