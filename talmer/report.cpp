#include "talmer/report.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "talmer/side_by_side.h"

namespace talmer {

extern const std::string_view kFlamegraphTemplate;

namespace {

std::string hex_id(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
    return buf;
}

std::string percent(std::uint64_t v, std::uint64_t total) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", total ? 100.0 * static_cast<double>(v) / static_cast<double>(total) : 0.0);
    return buf;
}

std::string pad_left(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Threads that have samples, busiest first, then by name and key.
std::vector<std::size_t> sampled_threads(const Profile& p) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < p.threads().size(); ++i)
        if (p.threads()[i].samples > 0) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const ThreadInfo& x = p.threads()[a];
        const ThreadInfo& y = p.threads()[b];
        if (x.samples != y.samples) return x.samples > y.samples;
        if (x.name != y.name) return x.name < y.name;
        return x.key < y.key;
    });
    return order;
}

void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string thread_label(const ThreadInfo& t) { return t.name + " (" + hex_id(t.key) + ")"; }

// Calls FN(node, ids) for every node under ROOT with samples of its own,
// parents before children (the last child first). IDS is the node's path as
// frame indices, root first, each after a ','. The text is kept along the
// walk, so a stack costs one copy of its ids, not a number per frame.
template <typename Fn>
void walk_stacks(const std::vector<Node>& nodes, std::uint32_t root, Fn&& fn) {
    std::string ids;
    std::vector<std::size_t> ends;  // ends[d]: ids' length at depth d
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        const Node& node = nodes[n];
        ends.resize(depth + 1);
        ids.resize(depth == 0 ? 0 : ends[depth - 1]);
        if (node.frame != Node::kNone) {
            ids += ',';
            append_number(ids, node.frame);
        }
        ends[depth] = ids.size();
        if (node.self > 0) fn(node, std::string_view(ids));
        for (std::uint32_t c = node.first_child; c != Node::kNone; c = nodes[c].next_sibling)
            stack.emplace_back(c, depth + 1);
    }
}

void append_header_json(std::string& out, const SessionInfo& info) {
    out += "\"pid\":";
    out += info.header ? std::to_string(info.header->pid) : "null";
    out += ",\"description\":";
    if (info.header && info.header->has_description)
        append_json_string(out, info.header->description);
    else
        out += "null";
    out += ",\"properties\":[";
    if (info.header) {
        for (std::size_t i = 0; i < kPropertyNames.size(); ++i) {
            if (i) out += ',';
            out += '[';
            append_json_string(out, kPropertyNames[i]);
            out += ',';
            append_json_string(out, info.header->properties[i]);
            out += ']';
        }
    }
    out += ']';
}

}  // namespace

std::string printable_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool ok = len > 0 && c <= 0xF4 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        bool shown = ok;
        if (ok) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            if (len == 3) ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            if (len == 4) ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
            // Well-formed, but a C1 control or a line or paragraph separator.
            shown = ok && !(len == 2 && c == 0xC2 && c1 < 0xA0) &&
                    !(len == 3 && c == 0xE2 && c1 == 0x80 &&
                      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9));
        }
        if (shown) out.append(s.data() + i, len);
        else out += '?';
        i += ok ? len : 1;  // a whole sequence, or one stray byte, becomes one '?'
        continue;
    }
    return out;
}

void append_json_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied; anything else is one U+FFFD.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool ok = len > 0 && c <= 0xF4 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
            if (ok && c == 0xE2 && c1 == 0x80) {
                auto c2 = static_cast<unsigned char>(s[i + 2]);
                if (c2 == 0xA8 || c2 == 0xA9) {  // line and paragraph separators
                    out += c2 == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 3;
                    continue;
                }
            }
        }
        if (ok && len == 4) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
}

namespace {

// Frame names as the collapsed stacks show them: printable, with ';' made
// ':'. Each distinct frame is checked once; only a name that changes is
// copied, the rest are views of the profile's names.
class FoldedNames {
public:
    explicit FoldedNames(const Profile& p) {
        names_.reserve(p.frames().size());
        for (const FrameInfo& f : p.frames()) {
            std::string_view name = f.name;
            bool plain = true;
            for (char c : name) {
                auto u = static_cast<unsigned char>(c);
                if (u < 0x20 || u >= 0x7F || c == ';') {
                    plain = false;
                    break;
                }
            }
            if (!plain) {
                std::string shown = printable_text(name);
                std::replace(shown.begin(), shown.end(), ';', ':');
                if (shown != name) name = changed_.emplace_back(std::move(shown));
            }
            names_.push_back(name);
        }
    }
    std::string_view operator[](std::uint32_t frame) const { return names_[frame]; }

private:
    std::vector<std::string_view> names_;  // by frame
    std::deque<std::string> changed_;      // stable storage for the names that differ
};

// The collapsed stacks, one line per distinct text, in text order, equal
// texts (one stack in two threads) summed: FN(text, count) for each line.
// The threads' call trees are walked merged by frame name, each level's
// names in order, so a line's text lives only in one buffer reused for the
// next line, and memory follows the depth of the trees, not the size of the
// output. At a level, a name gives at most two places in the order: its own
// line (the text ends there) and the lines below it (the text goes on with
// ';'). Names never hold ';', so ordering those places by the name, and by
// the name and ';' respectively, orders every line of the level.
template <typename Fn>
void each_folded_line(const Profile& p, Fn&& fn) {
    const std::vector<Node>& nodes = p.nodes();
    const FoldedNames names(p);
    struct Kid {
        std::string_view name;
        std::uint32_t node;
    };
    struct Place {
        std::string_view name;
        bool below;           // the lines below the name, else its own line
        std::uint64_t self;   // its own line's count
        std::uint32_t first;  // the nodes of this name: kids [first, last)
        std::uint32_t last;
    };
    struct Level {
        std::vector<Kid> kids;
        std::vector<Place> places;
        std::size_t next = 0;
        std::size_t path = 0;  // the text's length above this level
    };
    auto char_at = [](const Place& x, std::size_t i) -> int {
        if (i < x.name.size()) return static_cast<unsigned char>(x.name[i]);
        return x.below && i == x.name.size() ? ';' : -1;
    };
    auto before = [&](const Place& a, const Place& b) {
        const std::size_t n = std::min(a.name.size(), b.name.size());
        if (n > 0) {
            const int c = std::memcmp(a.name.data(), b.name.data(), n);
            if (c != 0) return c < 0;
        }
        for (std::size_t i = n;; ++i) {
            const int x = char_at(a, i), y = char_at(b, i);
            if (x != y) return x < y;
            if (x < 0) return false;
        }
    };
    // Makes LEVEL's places from the children of the nodes PARENTS names.
    auto fill = [&](Level& level, auto&& each_parent) {
        level.kids.clear();
        level.places.clear();
        level.next = 0;
        each_parent([&](std::uint32_t parent) {
            for (std::uint32_t c = nodes[parent].first_child; c != Node::kNone; c = nodes[c].next_sibling)
                level.kids.push_back(Kid{names[nodes[c].frame], c});
        });
        std::sort(level.kids.begin(), level.kids.end(), [](const Kid& a, const Kid& b) {
            return a.name != b.name ? a.name < b.name : a.node < b.node;
        });
        for (std::size_t i = 0; i < level.kids.size();) {
            std::size_t j = i;
            std::uint64_t self = 0;
            bool children = false;
            for (; j < level.kids.size() && level.kids[j].name == level.kids[i].name; ++j) {
                const Node& node = nodes[level.kids[j].node];
                self += node.self;
                children = children || node.first_child != Node::kNone;
            }
            const auto first = static_cast<std::uint32_t>(i), last = static_cast<std::uint32_t>(j);
            if (self > 0) level.places.push_back(Place{level.kids[i].name, false, self, first, last});
            if (children) level.places.push_back(Place{level.kids[i].name, true, 0, first, last});
            i = j;
        }
        std::sort(level.places.begin(), level.places.end(), before);
    };

    std::vector<std::uint32_t> roots;
    std::uint64_t root_self = 0;
    for (const ThreadInfo& t : p.threads())
        if (t.samples > 0) {
            roots.push_back(t.root);
            root_self += nodes[t.root].self;
        }
    if (roots.empty()) return;
    // Samples of threads without frames: the empty text, first of all.
    if (root_self > 0) fn(std::string_view(), root_self);
    std::vector<Level> levels(1);
    fill(levels[0], [&](auto&& take) {
        for (std::uint32_t r : roots) take(r);
    });
    std::string path;
    std::size_t depth = 0;
    for (;;) {
        Level& level = levels[depth];
        if (level.next == level.places.size()) {
            if (depth == 0) return;
            --depth;
            continue;
        }
        const Place place = level.places[level.next++];
        path.resize(level.path);
        if (!path.empty()) path += ';';
        path += place.name;
        if (!place.below) {
            fn(std::string_view(path), place.self);
            continue;
        }
        if (levels.size() == depth + 1) levels.emplace_back();
        Level& down = levels[depth + 1];
        const Level& up = levels[depth];
        fill(down, [&](auto&& take) {
            for (std::uint32_t k = place.first; k < place.last; ++k) take(up.kids[k].node);
        });
        down.path = path.size();
        ++depth;
    }
}


void append_line(std::string& out, std::string_view text, std::uint64_t count) {
    out += text;
    out += ' ';
    append_number(out, count);
    out += '\n';
}

}  // namespace

std::string folded_text(const Profile& p) {
    std::string out;
    each_folded_line(p, [&](std::string_view text, std::uint64_t count) { append_line(out, text, count); });
    return out;
}

std::string speedscope_json(const Profile& p, const SessionInfo& info) {
    std::string out = "{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\"shared\":{\"frames\":[";
    for (std::size_t i = 0; i < p.frames().size(); ++i) {
        const FrameInfo& f = p.frames()[i];
        if (i) out += ',';
        out += "{\"name\":";
        append_json_string(out, f.name);
        const std::string& file = p.methods()[f.method].file;
        if (!file.empty()) {
            out += ",\"file\":";
            append_json_string(out, file);
        }
        if (p.options().lines) {
            out += ",\"line\":";
            out += std::to_string(f.line);
        }
        out += '}';
    }
    out += "]},\"profiles\":[";
    const std::vector<Node>& nodes = p.nodes();
    bool first_profile = true;
    for (std::size_t ti : sampled_threads(p)) {
        const ThreadInfo& t = p.threads()[ti];
        if (!first_profile) out += ',';
        first_profile = false;
        out += "{\"type\":\"sampled\",\"name\":";
        append_json_string(out, thread_label(t));
        out += ",\"unit\":\"none\",\"startValue\":0,\"endValue\":";
        out += std::to_string(t.samples);
        out += ",\"samples\":[";
        // One weighted sample per distinct stack, in the order of the tree
        // walk: the profile keeps a count per stack, not the samples in
        // order, so its memory does not grow with the session's length.
        std::string weights;
        bool first_sample = true;
        walk_stacks(nodes, t.root, [&](const Node& node, std::string_view ids) {
            if (!first_sample) {
                out += ',';
                weights += ',';
            }
            first_sample = false;
            out += '[';
            if (!ids.empty()) out += ids.substr(1);
            out += ']';
            append_number(weights, node.self);
        });
        out += "],\"weights\":[";
        out += weights;
        out += "]}";
    }
    out += "],\"name\":";
    append_json_string(out, info.name);
    out += ",\"activeProfileIndex\":0,\"exporter\":\"talmer\"}\n";
    return out;
}

std::string flamegraph_html(const Profile& p, const SessionInfo& info) {
    std::string json = "{\"session\":";
    append_json_string(json, info.name);
    json += ",\"status\":";
    append_json_string(json, info.status);
    json += ",\"view\":";
    json += p.options().all_threads ? "\"wall\"" : "\"cpu\"";
    json += ",\"units\":" + std::to_string(p.units());
    json += ",\"samples\":" + std::to_string(p.samples()) + ',';
    append_header_json(json, info);
    json += ",\"frames\":[";
    for (std::size_t i = 0; i < p.frames().size(); ++i) {
        if (i) json += ',';
        append_json_string(json, p.frames()[i].name);
    }
    json += "],\"threads\":[";
    const std::vector<Node>& nodes = p.nodes();
    bool first_thread = true;
    for (std::size_t ti : sampled_threads(p)) {
        const ThreadInfo& t = p.threads()[ti];
        if (!first_thread) json += ',';
        first_thread = false;
        json += "{\"name\":";
        append_json_string(json, t.name);
        json += ",\"key\":\"" + hex_id(t.key) + "\",\"samples\":" + std::to_string(t.samples) + ",\"stacks\":[";
        bool first_stack = true;
        walk_stacks(nodes, t.root, [&](const Node& node, std::string_view ids) {
            if (!first_stack) json += ',';
            first_stack = false;
            json += '[';
            append_number(json, node.self);
            json += ids;
            json += ']';
        });
        json += "]}";
    }
    json += "]}";

    static constexpr std::string_view kSlot = "/*TALMER_DATA*/";
    std::string_view tpl = kFlamegraphTemplate;
    std::size_t at = tpl.find(kSlot);
    std::string out;
    out.reserve(tpl.size() + json.size());
    out.append(tpl.substr(0, at));
    out += json;
    out.append(tpl.substr(at + kSlot.size()));
    return out;
}

namespace {

// The summary, with the profile's node_totals() given.
std::string summary_with_totals(const Profile& p, const std::vector<std::uint64_t>& node_total,
                                const SessionInfo& info, std::size_t top) {
    std::string out = "talmer session " + printable_text(info.name) + "\n";
    if (info.header) {
        const Header& h = *info.header;
        std::string vm = "vm: process " + std::to_string(h.pid);
        if (h.has_description) vm += ", description " + h.description;
        vm += "; " + h.properties[3] + " " + h.properties[5] + " (" + h.properties[6] + ") on " + h.properties[1] +
              " " + h.properties[2] + " " + h.properties[0];
        out += printable_text(vm) + "\n";
    }
    out += "status: " + printable_text(info.status) + "\n";
    std::size_t sampled = 0;
    for (const ThreadInfo& t : p.threads()) sampled += t.samples > 0;
    out += "units: " + std::to_string(p.units()) + ", samples: " + std::to_string(p.samples()) +
           ", threads: " + std::to_string(p.threads().size()) + " seen, " + std::to_string(sampled) +
           " sampled, bytes: " + std::to_string(info.bytes) + "\n";
    out += p.options().all_threads ? "view: wall, counting every thread block\n" : "view: cpu, counting runnable threads\n";

    const std::uint64_t total = p.samples();
    std::vector<std::uint64_t> self(p.methods().size()), incl(p.methods().size());
    std::vector<std::uint32_t> on_path(p.methods().size());
    for (const ThreadInfo& t : p.threads()) {
        if (t.samples == 0) continue;
        // Depth-first with an explicit exit marker so each method's total
        // counts a sample once even when the method recurses.
        std::vector<std::pair<std::uint32_t, bool>> stack{{t.root, false}};
        while (!stack.empty()) {
            auto [n, leaving] = stack.back();
            stack.pop_back();
            const Node& node = p.nodes()[n];
            std::uint32_t m = node.frame == Node::kNone ? Node::kNone : p.frames()[node.frame].method;
            if (leaving) {
                if (m != Node::kNone) --on_path[m];
                continue;
            }
            if (m != Node::kNone) {
                self[m] += node.self;
                if (on_path[m]++ == 0) incl[m] += node_total[n];
            }
            stack.emplace_back(n, true);
            for (std::uint32_t c = node.first_child; c != Node::kNone; c = p.nodes()[c].next_sibling)
                stack.emplace_back(c, false);
        }
    }

    auto table = [&](const char* title, const std::vector<std::uint64_t>& primary,
                     const std::vector<std::uint64_t>& secondary, const char* pname, const char* sname) {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < primary.size(); ++i)
            if (primary[i] > 0) order.push_back(i);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (primary[a] != primary[b]) return primary[a] > primary[b];
            return p.methods()[a].name < p.methods()[b].name;
        });
        if (order.size() > top) order.resize(top);
        out += "\n";
        out += title;
        out += "\n";
        out += pad_left(pname, 9) + pad_left(std::string(pname) + "%", 9) + pad_left(sname, 9) +
               pad_left(std::string(sname) + "%", 9) + "  method\n";
        for (std::size_t i : order)
            out += pad_left(std::to_string(primary[i]), 9) + pad_left(percent(primary[i], total), 9) +
                   pad_left(std::to_string(secondary[i]), 9) + pad_left(percent(secondary[i], total), 9) + "  " +
                   printable_text(p.methods()[i].name) + "\n";
        if (order.empty()) out += "  (no samples)\n";
    };
    table(("Top " + std::to_string(top) + " methods by self samples").c_str(), self, incl, "self", "total");
    table(("Top " + std::to_string(top) + " methods by total samples").c_str(), incl, self, "total", "self");

    out += "\nSamples per thread\n" + pad_left("samples", 9) + pad_left("%", 9) + "  thread\n";
    auto order = sampled_threads(p);
    for (std::size_t ti : order) {
        const ThreadInfo& t = p.threads()[ti];
        out += pad_left(std::to_string(t.samples), 9) + pad_left(percent(t.samples, total), 9) + "  " +
               printable_text(thread_label(t)) + "\n";
    }
    if (order.empty()) out += "  (no samples)\n";
    return out;
}

}  // namespace

std::string summary_text(const Profile& p, const SessionInfo& info, std::size_t top) {
    return summary_with_totals(p, p.node_totals(), info, top);
}

namespace {

// A file made through a temporary and a rename, so a reader never sees it
// half-written; written in pieces, so its text need not be in memory whole.
class AtomicFile {
public:
    ~AtomicFile() {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(tmp_.c_str());
        }
    }
    bool open(const std::string& path, std::string& error) {
        path_ = path;
        tmp_ = path + ".tmp";
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) error = "cannot create " + tmp_ + ": " + std::strerror(errno);
        return fd_ >= 0;
    }
    bool write(std::string_view content, std::string& error) {
        const char* p = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = "cannot write " + tmp_ + ": " + std::strerror(errno);
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool commit(std::string& error) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            error = "cannot write " + tmp_ + ": " + std::strerror(errno);
            ::unlink(tmp_.c_str());
            return false;
        }
        if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
            error = "cannot rename " + tmp_ + " to " + path_ + ": " + std::strerror(errno);
            ::unlink(tmp_.c_str());
            return false;
        }
        return true;
    }

private:
    int fd_ = -1;
    std::string path_, tmp_;
};

// profile.folded, its lines written as each_folded_line makes them, in
// pieces of about kPiece bytes: no more of the file is held than a piece.
bool write_folded(const std::string& path, const Profile& p, std::string& error) {
    AtomicFile file;
    if (!file.open(path, error)) return false;
    constexpr std::size_t kPiece = 1 << 20;
    std::string chunk;
    chunk.reserve(kPiece + 4096);
    bool ok = true;
    each_folded_line(p, [&](std::string_view text, std::uint64_t count) {
        if (!ok) return;
        append_line(chunk, text, count);
        if (chunk.size() >= kPiece) {
            ok = file.write(chunk, error);
            chunk.clear();
        }
    });
    return ok && file.write(chunk, error) && file.commit(error);
}

}  // namespace

bool write_file_atomic(const std::string& path, std::string_view content, std::string& error) {
    AtomicFile file;
    return file.open(path, error) && file.write(content, error) && file.commit(error);
}

bool write_reports(const std::string& dir, const Profile& profile, const SessionInfo& info, std::size_t top,
                   std::string& error, std::string* summary) {
    // The tree is brought up to date here, once: from then on the writers
    // only read the profile, so they run side by side, one thread each.
    profile.nodes();
    const std::vector<std::uint64_t> totals = profile.node_totals();
    std::string errors[4];
    bool ok[4] = {false, false, false, false};
    std::string summary_text_made;
    run_side_by_side({
        [&] { ok[0] = write_folded(dir + "/profile.folded", profile, errors[0]); },
        [&] { ok[1] = write_file_atomic(dir + "/profile.speedscope.json", speedscope_json(profile, info), errors[1]); },
        [&] { ok[2] = write_file_atomic(dir + "/flamegraph.html", flamegraph_html(profile, info), errors[2]); },
        [&] {
            summary_text_made = summary_with_totals(profile, totals, info, top);
            ok[3] = true;
        },
    });
    for (std::size_t i = 0; i < 4; ++i)
        if (!ok[i]) {
            error = errors[i];
            return false;
        }
    // The summary goes last: once it names the session's end, every other
    // report is the final one. (At the end the web view's two files follow,
    // timeline.json last.)
    if (!write_file_atomic(dir + "/summary.txt", summary_text_made, error)) return false;
    if (summary) *summary = std::move(summary_text_made);
    return true;
}

std::string sanitize_name_piece(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() == kMaxDescriptionInName) break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        out += keep ? c : '_';
    }
    if (out.empty()) out = "_";
    if (out == "." || out == "..") out.assign(out.size(), '_');
    return out;
}

std::string session_base_name(const Header* header, std::time_t start) {
    char stamp[32];
    std::tm tm{};
    gmtime_r(&start, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string name;
    if (!header) {
        name = "unknown";
    } else {
        name = header->pid < 0 ? "_" + std::to_string(header->pid) : std::to_string(header->pid);
        if (header->has_description) name += "-" + sanitize_name_piece(header->description);
    }
    return name + "-" + stamp;
}

namespace {

// Tries BASE-N from FIRST on; sets NEXT to the number after the one made.
bool make_numbered_dir(const std::string& out_dir, const std::string& base, int first, int& next, std::string& path,
                       std::string& error) {
    // BASE never holds '/' and never is "." or "..": see sanitize_name_piece.
    for (int n = first; n < first + 10000; ++n) {
        std::string candidate = out_dir + "/" + base;
        if (n > 1) candidate += "-" + std::to_string(n);
        if (::mkdir(candidate.c_str(), 0755) == 0) {
            path = candidate;
            next = n + 1;
            return true;
        }
        if (errno != EEXIST) {
            error = "cannot create " + candidate + ": " + std::strerror(errno);
            return false;
        }
    }
    error = "cannot create a folder for " + base + " in " + out_dir + ": too many with that name";
    return false;
}

}  // namespace

bool create_session_dir(const std::string& out_dir, const std::string& base, std::string& path,
                        std::string& error) {
    int next;
    return make_numbered_dir(out_dir, base, 1, next, path, error);
}

bool SessionDirs::create(const std::string& base, std::string& path, std::string& error) {
    // Names carry the second they began, so only recent bases come back:
    // forgetting all now and then keeps the table small.
    if (next_.size() > 4096) next_.clear();
    int& next = next_.try_emplace(base, 1).first->second;
    return make_numbered_dir(out_dir_, base, next, next, path, error);
}

bool write_error_summary(const std::string& dir, const SessionInfo& info, const std::string& what) {
    std::string text = "talmer session " + printable_text(info.name) + "\nstatus: " + printable_text(info.status) +
                       "; error: " + printable_text(what) + "\nbytes: " + std::to_string(info.bytes) + "\n";
    // In place, not through a temporary: truncating frees the old file's
    // blocks, so this fits where the full set did not.
    std::string path = dir + "/summary.txt";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace talmer
