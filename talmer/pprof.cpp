#include "talmer/pprof.h"

#include <zlib.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talmer {

namespace {

// Protocol buffer wire format, the few pieces profile.proto needs.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_key(std::string& out, int field, int wire) { put_varint(out, static_cast<std::uint64_t>(field) << 3 | wire); }

void put_uint(std::string& out, int field, std::uint64_t v) {
    put_key(out, field, 0);
    put_varint(out, v);
}

void put_bytes(std::string& out, int field, std::string_view s) {
    put_key(out, field, 2);
    put_varint(out, s.size());
    out.append(s.data(), s.size());
}

class Strings {
public:
    Strings() { index(""); }
    std::int64_t index(const std::string& s) {
        auto [it, inserted] = map_.emplace(s, static_cast<std::int64_t>(list_.size()));
        if (inserted) list_.push_back(s);
        return it->second;
    }
    const std::vector<std::string>& list() const { return list_; }

private:
    std::unordered_map<std::string, std::int64_t> map_;
    std::vector<std::string> list_;
};

bool gzip(std::string_view in, std::string& out, std::string& error) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "pprof: cannot start gzip";
        return false;
    }
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) {
        error = "pprof: gzip failed";
        out.clear();
        return false;
    }
    return true;
}

}  // namespace

std::string pprof_gz(const Profile& p, const std::string& mode, std::string& error) {
    Strings strings;
    std::string body;

    auto value_type = [&](int field, const char* type, const char* unit) {
        std::string vt;
        put_uint(vt, 1, static_cast<std::uint64_t>(strings.index(type)));
        put_uint(vt, 2, static_cast<std::uint64_t>(strings.index(unit)));
        put_bytes(body, field, vt);
    };
    value_type(1, "samples", "count");

    // Samples: each leaf of each thread's tree, locations leaf first.
    const std::int64_t thread_label = strings.index("thread");
    std::vector<std::uint32_t> path;
    for (const ThreadInfo& t : p.threads()) {
        if (t.samples == 0) continue;
        const std::int64_t thread_name = strings.index(t.name);
        std::vector<std::uint32_t> todo{t.root};
        while (!todo.empty()) {
            std::uint32_t n = todo.back();
            todo.pop_back();
            const Node& node = p.nodes()[n];
            for (std::uint32_t c = node.first_child; c != Node::kNone; c = p.nodes()[c].next_sibling) todo.push_back(c);
            if (node.self == 0 || node.frame == Node::kNone) continue;
            std::string sample, ids;
            for (std::uint32_t m = n; p.nodes()[m].frame != Node::kNone; m = p.nodes()[m].parent)
                put_varint(ids, p.nodes()[m].frame + 1ull);
            put_bytes(sample, 1, ids);
            std::string values;
            put_varint(values, node.self);
            put_bytes(sample, 2, values);
            std::string label;
            put_uint(label, 1, static_cast<std::uint64_t>(thread_label));
            put_uint(label, 2, static_cast<std::uint64_t>(thread_name));
            put_bytes(sample, 3, label);
            put_bytes(body, 2, sample);
        }
    }
    // Locations, one per frame as shown.
    for (std::size_t i = 0; i < p.frames().size(); ++i) {
        const FrameInfo& f = p.frames()[i];
        std::string loc, line;
        put_uint(loc, 1, i + 1);
        put_uint(line, 1, f.method + 1ull);
        if (p.options().lines) put_uint(line, 2, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.line)));
        put_bytes(loc, 4, line);
        put_bytes(body, 4, loc);
    }
    // Functions, one per method.
    for (std::size_t i = 0; i < p.methods().size(); ++i) {
        const MethodInfo& m = p.methods()[i];
        std::string fn;
        put_uint(fn, 1, i + 1);
        auto name = static_cast<std::uint64_t>(strings.index(m.name));
        put_uint(fn, 2, name);
        put_uint(fn, 3, name);
        if (!m.file.empty()) put_uint(fn, 4, static_cast<std::uint64_t>(strings.index(m.file)));
        put_bytes(body, 5, fn);
    }
    value_type(11, "samples", "count");
    put_uint(body, 12, 1);
    put_uint(body, 13, static_cast<std::uint64_t>(strings.index("talmer, mode " + mode)));
    for (const std::string& s : strings.list()) put_bytes(body, 6, s);

    std::string out;
    if (!gzip(body, out, error)) return {};
    return out;
}

}  // namespace talmer
