/*
 * Turns a recorded session stream into an in-memory index and answers queries from it. update()
 * reads what is new in the two files and feeds the parser, which calls add_unit() for each unit.
 * That interns methods and frames, grows a tree of stacks in which a node number stands for a
 * whole stack, and stores per thread the runs of consecutive units with an unchanged stack.
 * folded(), timeline(), thread_samples() and pprof() all draw on for_each_counted(), which clips
 * those runs to the filter's range, so a long run costs no more than a short one.
 */
#include "talmer/web/sample_index.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "talmer/pprof.h"
#include "talmer/profile.h"

namespace talmer {

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads [OFFSET, OFFSET+N) of FD into OUT; false on a read error.
bool read_at(int fd, std::uint64_t offset, std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // End of file is no error: OUT comes back shorter than N, so callers must advance by its
        // size, not by what they asked for.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

}  // namespace

// "Foo$$Lambda/0x00007f12.run" becomes "Foo$$Lambda.run", so frames that differ only in such an
// address get the same text. At least one hex digit must follow the "0x", or the text is kept as
// it is.
std::string strip_class_addresses(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        // "/0x" or "+0x" and hex digits: no Java package or class name can
        // begin with a digit, so this is always a hidden class's address.
        if ((name[i] == '/' || name[i] == '+') && i + 3 < name.size() && name[i + 1] == '0' &&
            (name[i + 2] == 'x' || name[i + 2] == 'X') && is_hex(name[i + 3])) {
            std::size_t j = i + 3;
            while (j < name.size() && is_hex(name[j])) ++j;
            i = j;
            continue;
        }
        out += name[i++];
    }
    return out;
}

// The group decides first, then exact names, then prefixes for threads that carry a number, such
// as "C1 CompilerThread0". add_unit() asks once, when it first sees a thread, and stores the
// answer.
bool is_jvm_thread(std::string_view name, std::string_view group) {
    if (group == "system" || group == "InnocuousThreadGroup") return true;
    static constexpr std::string_view kNames[] = {
        "Reference Handler", "Finalizer",  "Signal Dispatcher", "Common-Cleaner", "Attach Listener",
        "Notification Thread", "Service Thread", "DestroyJavaVM", "Monitor Deflation Thread",
    };
    for (std::string_view n : kNames)
        if (name == n) return true;
    static constexpr std::string_view kPrefixes[] = {"C1 CompilerThread", "C2 CompilerThread", "Sweeper thread",
                                                     "JFR ", "GC Thread", "VM Thread", "process reaper"};
    for (std::string_view p : kPrefixes)
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

SampleIndex::SampleIndex(std::string stream, std::string arrivals)
    : stream_path_(std::move(stream)), arrivals_path_(std::move(arrivals)), parser_([this](const Unit& u) { add_unit(u); }) {
    // Node 0 is the root, the empty stack. It has no frame, walks up the parents stop at it, and
    // folded() starts counting from node 1. child_count_ runs parallel to nodes_, so the two must
    // grow together.
    nodes_.push_back(StackNode{kNone, kNone, kNone, kNone});
    child_count_.push_back(0);
}

bool SampleIndex::update(bool live, std::string& error) {
    // Arrivals first: every stream byte they cover is already in stream.txt.
    std::string chunk;
    // A missing arrivals file is no error. A finished stream is then read whole and its units get
    // the file's modification time, while a live one is held back, with a limit of 0, until there
    // is a record.
    int afd = ::open(arrivals_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (afd >= 0) {
        struct stat ast {};
        // The offset grows by complete lines only, so a line caught half written is read again by
        // the next call.
        if (::fstat(afd, &ast) == 0 && static_cast<std::uint64_t>(ast.st_size) > arrivals_offset_ &&
            read_at(afd, arrivals_offset_, static_cast<std::size_t>(ast.st_size) - arrivals_offset_, chunk))
            arrivals_offset_ += parse_arrivals(chunk, arrivals_);
        ::close(afd);
    }

    int fd = ::open(stream_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + stream_path_ + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot read " + stream_path_ + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    file_ms_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    std::uint64_t limit = static_cast<std::uint64_t>(st.st_size);
    // Bytes past the last record have no time yet. With records up to 5000 and a file of 8000
    // bytes, a live read stops at 5000; once the session is over the rest is read too and takes
    // the last record's time.
    if (live) limit = std::min<std::uint64_t>(limit, arrivals_.empty() ? 0 : arrivals_.back().bytes);
    constexpr std::size_t kChunk = 4 << 20;
    // Once the parser has left the Open state it is given no more input, in this call or a later
    // one.
    while (stream_offset_ < limit && parser_.state() == StreamState::Open) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - stream_offset_));
        if (!read_at(fd, stream_offset_, n, chunk)) {
            error = "cannot read " + stream_path_ + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // The file is shorter than fstat said. Without this the loop would never end, as the
        // offset would stop moving.
        if (chunk.empty()) break;
        stream_offset_ += chunk.size();
        parser_.feed_in_place(chunk.data(), chunk.size());
    }
    ::close(fd);
    return true;
}

// Finds the first record whose byte count reaches END_OFFSET. With records at 100 and 250 bytes, a
// unit ending at 100 gets the first time and one ending at 101 the second.
std::int64_t SampleIndex::arrival_of(std::uint64_t end_offset) const {
    if (arrivals_.empty()) return file_ms_;
    // Units come in stream order, so the search resumes where the last ended.
    std::size_t i = std::min(arrival_hint_, arrivals_.size() - 1);
    // A hinted record past the offset need not be the first one past it, so the search starts
    // over.
    if (arrivals_[i].bytes > end_offset) i = 0;
    while (i < arrivals_.size() && arrivals_[i].bytes < end_offset) ++i;
    if (i == arrivals_.size()) return arrivals_.back().ms;  // the stream outran its record
    arrival_hint_ = i;
    return arrivals_[i].ms;
}

// Uses capacities, since reserved space is held too. The text of names and the maps by name and by
// thread key are left out, so real use is higher.
std::size_t SampleIndex::memory_bytes() const {
    std::size_t bytes = children_.memory_bytes() + frame_ids_.memory_bytes() + method_by_id_.memory_bytes() +
                        nodes_.capacity() * sizeof(StackNode) + child_count_.capacity() +
                        frames_.capacity() * sizeof(FrameEntry) + methods_.capacity() * sizeof(MethodEntry) +
                        unit_ms_.capacity() * sizeof(std::int64_t) + unit_second_.capacity() * sizeof(std::uint32_t) +
                        keys_.capacity() * sizeof(std::uint64_t) + arrivals_.capacity() * sizeof(Arrival) +
                        threads_.capacity() * sizeof(ThreadEntry);
    for (const ThreadEntry& t : threads_)
        bytes += t.runs.capacity() * sizeof(ThreadEntry::Run) + t.last_keys.capacity() * sizeof(std::uint64_t) +
                 t.last_nodes.capacity() * sizeof(std::uint32_t);
    return bytes;
}

std::int64_t SampleIndex::first_ms() const { return arrivals_.empty() ? file_ms_ : arrivals_.front().ms; }
std::int64_t SampleIndex::last_ms() const { return arrivals_.empty() ? file_ms_ : arrivals_.back().ms; }

// The median of the last gaps between units, at most 1001 of them, so a pause does not distort it:
// gaps of 10, 10, 500, 10 and 10 give 10, where the mean would be 108. Fewer than two units have
// no gap and give 0.
double SampleIndex::interval_ms() const {
    if (unit_ms_.size() < 2) return 0;
    std::size_t n = std::min<std::size_t>(unit_ms_.size() - 1, 1001);
    std::vector<std::int64_t> gaps;
    for (std::size_t i = unit_ms_.size() - n; i < unit_ms_.size(); ++i) gaps.push_back(unit_ms_[i] - unit_ms_[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    return static_cast<double>(gaps[gaps.size() / 2]);
}

// One index per "Class.method" text, whatever ids the VM uses for it, so overloads share an entry.
// The source file is the one given when the name was first seen.
std::uint32_t SampleIndex::intern_method(std::string_view class_name, std::string_view method_name,
                                         std::string_view source) {
    name_buf_.assign(class_name);
    name_buf_ += '.';
    name_buf_.append(method_name);
    auto it = method_by_name_.find(name_buf_);
    if (it != method_by_name_.end()) return it->second;
    auto index = static_cast<std::uint32_t>(methods_.size());
    methods_.push_back(MethodEntry{name_buf_, source == "unknown" ? std::string() : std::string(source)});
    method_by_name_.emplace(name_buf_, index);
    return index;
}

void SampleIndex::add_unit(const Unit& unit) {
    // The sum of unit sizes is the offset in the stream where this unit ends, which is what
    // arrival_of() looks up.
    unit_end_ += unit.bytes;
    std::int64_t ms = arrival_of(unit_end_);
    // unit_range() searches unit_ms_ by halving, so the times must not fall.
    if (!unit_ms_.empty()) ms = std::max(ms, unit_ms_.back());
    auto u = static_cast<std::uint32_t>(unit_ms_.size());
    unit_ms_.push_back(ms);
    // Rounds down to a whole second, for negative times too: 1999 gives 1000 and -1 gives -1000.
    std::int64_t second = ms - ((ms % 1000) + 1000) % 1000;
    // An entry holds a second and its first unit. Seconds in which no unit arrived get no entry,
    // so an index here is not a count of seconds.
    if (seconds_.empty() || seconds_.back().first != second) seconds_.emplace_back(second, u);
    unit_second_.push_back(static_cast<std::uint32_t>(seconds_.size() - 1));

    // A method id may come back for another method after an unload: the
    // name decides.
    unit_methods_.resize(unit.methods.size());
    for (std::size_t i = 0; i < unit.methods.size(); ++i) {
        const MethodView& m = unit.methods[i];
        // A class index out of range gives an empty class name instead of a read past the array.
        bool has_class = m.class_index < unit.classes.size();
        std::string_view cls = has_class ? unit.classes[m.class_index].name : std::string_view();
        std::string_view src = has_class ? unit.classes[m.class_index].source : std::string_view();
        std::uint32_t known = method_by_id_.find(m.method_id);
        const std::string* name = known == FlatMap64::kEmpty ? nullptr : &methods_[known].name;
        // Compared in pieces, so a method that is already known costs no string building.
        bool same = name && name->size() == cls.size() + 1 + m.name.size() && name->compare(0, cls.size(), cls) == 0 &&
                    (*name)[cls.size()] == '.' && name->compare(cls.size() + 1, m.name.size(), m.name) == 0;
        if (!same) {
            known = intern_method(cls, m.name, src);
            bool inserted;
            method_by_id_.find_or_insert(m.method_id, known, inserted);
            // The id was in the map for another method, so it is pointed at the new one. Frames
            // stored earlier hold the method index, not the id, and keep their name.
            if (!inserted) method_by_id_.assign(m.method_id, known);
        }
        unit_methods_[i] = known;
    }

    for (const ThreadView& t : unit.threads) {
        // A thread without frames adds no sample, not even to the wall count.
        if (t.frame_count == 0) continue;
        std::uint32_t ti = kNone;
        // A thread is its key and name together: a key that comes back with another name gets an
        // entry of its own.
        std::vector<std::uint32_t>& candidates = threads_by_key_[t.key];
        for (std::uint32_t c : candidates)
            if (threads_[c].name == t.name) ti = c;
        if (ti == kNone) {
            ti = static_cast<std::uint32_t>(threads_.size());
            ThreadEntry e;
            e.name.assign(t.name);
            e.group.assign(t.group);
            e.key = t.key;
            e.jvm = is_jvm_thread(e.name, e.group);
            threads_.push_back(std::move(e));
            candidates.push_back(ti);
        }
        ThreadEntry& th = threads_[ti];

        // Root first: the VM lists the innermost frame first. Only the part
        // below what the thread's last sample shared is looked up: a frame
        // is its (method, line), so equal keys are equal frames and nodes.
        keys_.clear();
        for (std::size_t f = t.first_frame + t.frame_count; f-- > t.first_frame;) {
            const FrameView& fv = unit.frames[f];
            keys_.push_back((static_cast<std::uint64_t>(unit_methods_[fv.method]) << 32) |
                            static_cast<std::uint32_t>(fv.lineno));
        }
        // After A;B;C;D, a stack A;B;E shares 2 keys: the nodes of A and B are reused and only E
        // is looked up.
        std::size_t common = 0;
        std::size_t limit = std::min(keys_.size(), th.last_keys.size());
        while (common < limit && keys_[common] == th.last_keys[common]) ++common;
        // Cut to the shared part, then filled again below, so that last_nodes keeps one node for
        // each key in last_keys.
        th.last_nodes.resize(common);
        std::uint32_t node = common == 0 ? 0 : th.last_nodes[common - 1];
        for (std::size_t d = common; d < keys_.size(); ++d) {
            bool inserted;
            std::uint32_t frame =
                frame_ids_.find_or_insert(keys_[d], static_cast<std::uint32_t>(frames_.size()), inserted);
            if (inserted)
                frames_.push_back(FrameEntry{static_cast<std::uint32_t>(keys_[d] >> 32),
                                             static_cast<std::int32_t>(static_cast<std::uint32_t>(keys_[d]))});
            node = child(node, frame);
            th.last_nodes.push_back(node);
        }
        // Keeps this stack for the next comparison and leaves the old buffer to be used again.
        th.last_keys.swap(keys_);
        // A huge stack (a hostile unit's) leaves no scratch of its size behind.
        if (keys_.capacity() > (4u << 20)) std::vector<std::uint64_t>().swap(keys_);

        bool runnable = is_runnable(t.status);
        // The runnable flag shares a word with the node number, so node numbers must stay clear of
        // that bit. A change of state starts a new run even on the same stack, which lets queries
        // test the flag once per run.
        std::uint32_t stack = node | (runnable ? kRunnable : 0);
        // A run grows only if it ended at the unit just before. A stack seen in units 3, 4, 5 and
        // 7 gives two runs, 3 with count 3 and 7 with count 1.
        if (!th.runs.empty() && th.runs.back().stack == stack && th.runs.back().first + th.runs.back().count == u)
            ++th.runs.back().count;
        else
            th.runs.push_back(ThreadEntry::Run{u, 1, stack});
        ++th.wall;
        ++wall_;
        if (runnable) {
            ++th.cpu;
            ++cpu_;
        }
    }
}

// Returns the node for FRAME under NODE, making it if needed. Nodes with few children are searched
// through their sibling list, wide ones through the hash map, which keeps a node with very many
// children from slowing each lookup.
std::uint32_t SampleIndex::child(std::uint32_t node, std::uint32_t frame) {
    const auto fresh = static_cast<std::uint32_t>(nodes_.size());
    const std::uint64_t key = (static_cast<std::uint64_t>(node) << 32) | frame;
    if (child_count_[node] >= kWideNode) {
        bool inserted;
        std::uint32_t c = children_.find_or_insert(key, fresh, inserted);
        // If the key was inserted, the map already names FRESH, so the node must be appended below
        // under exactly that number.
        if (!inserted) return c;
    } else {
        for (std::uint32_t c = nodes_[node].first_child; c != kNone; c = nodes_[c].next_sibling)
            if (nodes_[c].frame == frame) return c;
    }
    nodes_.push_back(StackNode{node, frame, kNone, nodes_[node].first_child});
    child_count_.push_back(0);
    nodes_[node].first_child = fresh;
    // The count stops at kWideNode, so the move to the map happens once. The new node is already
    // at the head of the list and is moved with the others.
    if (child_count_[node] < kWideNode && ++child_count_[node] == kWideNode) {
        // Wide now: its children go into the map, where later ones are found.
        for (std::uint32_t c = nodes_[node].first_child; c != kNone; c = nodes_[c].next_sibling) {
            bool inserted;
            children_.find_or_insert((static_cast<std::uint64_t>(node) << 32) | nodes_[c].frame, c, inserted);
        }
    }
    return fresh;
}

// Unit numbers from the first to one past the last; FROM is included and TO is not. Times 1000,
// 2000 and 3000 with from 2000 and to 3000 give {1, 2}.
std::pair<std::uint32_t, std::uint32_t> SampleIndex::unit_range(const SampleFilter& filter) const {
    auto first = filter.from ? std::lower_bound(unit_ms_.begin(), unit_ms_.end(), *filter.from) : unit_ms_.begin();
    auto last = filter.to ? std::lower_bound(unit_ms_.begin(), unit_ms_.end(), *filter.to) : unit_ms_.end();
    // A range that runs backwards becomes empty.
    if (last < first) last = first;
    return {static_cast<std::uint32_t>(first - unit_ms_.begin()), static_cast<std::uint32_t>(last - unit_ms_.begin())};
}

std::vector<bool> SampleIndex::selected_threads(const SampleFilter& filter) const {
    std::vector<bool> on(threads_.size(), filter.contains.empty() && filter.names.empty());
    // The values are still all equal here, so the first tells whether there is no name filter.
    // Otherwise a thread is on if it matches at least one entry of either list.
    if (on.empty() || on[0]) return on;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        const std::string& name = threads_[i].name;
        for (const std::string& c : filter.contains)
            if (name.find(c) != std::string::npos) on[i] = true;
        for (const std::string& n : filter.names)
            if (name == n) on[i] = true;
    }
    return on;
}

template <typename Fn>
void SampleIndex::for_each_counted(const SampleFilter& filter, bool use_threads, Fn&& fn) const {
    // FN gets a thread, a node and the units from a up to but not including b, so b - a is the
    // number of samples. Without USE_THREADS the name filter is ignored, but the time range and
    // the mode still apply.
    auto [ua, ub] = unit_range(filter);
    if (ua >= ub) return;
    std::vector<bool> on = use_threads ? selected_threads(filter) : std::vector<bool>(threads_.size(), true);
    for (std::size_t ti = 0; ti < threads_.size(); ++ti) {
        if (!on[ti]) continue;
        const auto& runs = threads_[ti].runs;
        // Runs are in unit order: skip those that end before the range.
        auto it = std::lower_bound(runs.begin(), runs.end(), ua,
                                   [](const ThreadEntry::Run& r, std::uint32_t u) { return r.first + r.count <= u; });
        for (; it != runs.end() && it->first < ub; ++it) {
            if (!filter.wall && !(it->stack & kRunnable)) continue;
            // A run starting at unit 3 with count 6, clipped to units 5 up to 20, gives a = 5 and
            // b = 9: 4 samples.
            std::uint32_t a = std::max(it->first, ua), b = std::min(it->first + it->count, ub);
            if (a < b) fn(ti, it->stack & ~kRunnable, a, b);
        }
    }
}

std::map<std::string, std::uint64_t> SampleIndex::folded(const SampleFilter& filter, bool lines, bool strip) const {
    // Counts belong to the node where a stack ends and are not added to its parents.
    std::vector<std::uint64_t> count(nodes_.size());
    for_each_counted(filter, true, [&](std::size_t, std::uint32_t node, std::uint32_t a, std::uint32_t b) {
        count[node] += b - a;
    });
    // A frame's name is its method's (stripped once per method) and, with
    // lines, ":LINE": appended as it is, with no text of its own per frame.
    std::vector<std::string> stripped(strip ? methods_.size() : 0);
    std::vector<bool> stripped_done(stripped.size());
    auto method_name = [&](std::uint32_t method) -> std::string_view {
        if (!strip) return methods_[method].name;
        if (!stripped_done[method]) {
            stripped[method] = strip_class_addresses(methods_[method].name);
            stripped_done[method] = true;
        }
        return stripped[method];
    };
    std::vector<std::pair<std::string, std::uint64_t>> stacks;
    std::vector<std::uint32_t> path;
    for (std::uint32_t n = 1; n < nodes_.size(); ++n) {
        if (count[n] == 0) continue;
        path.clear();
        // Parent links lead from the innermost frame outwards, so the path is written from its end
        // to put the root first.
        for (std::uint32_t p = n; p != 0; p = nodes_[p].parent) path.push_back(nodes_[p].frame);
        std::string text;
        for (std::size_t i = path.size(); i-- > 0;) {
            if (i + 1 != path.size()) text += ';';
            const FrameEntry& f = frames_[path[i]];
            text += method_name(f.method);
            if (lines) {
                // A 32-bit line number takes at most 11 characters, sign included.
                char buf[16];
                text += ':';
                text.append(buf, std::to_chars(buf, buf + sizeof buf, f.line).ptr);
            }
        }
        stacks.emplace_back(std::move(text), count[n]);
    }
    // In text order, equal texts (frames that differ only in a stripped
    // address) summed, then into the map from its end, each in constant time.
    std::sort(stacks.begin(), stacks.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::map<std::string, std::uint64_t> out;
    for (auto& [text, n] : stacks) {
        if (!out.empty() && std::prev(out.end())->first == text)
            std::prev(out.end())->second += n;
        else
            out.emplace_hint(out.end(), std::move(text), n);
    }
    return out;
}

std::vector<std::pair<std::int64_t, std::uint64_t>> SampleIndex::timeline(const SampleFilter& filter) const {
    std::vector<std::uint64_t> per_second(seconds_.size());
    for_each_counted(filter, true, [&](std::size_t, std::uint32_t, std::uint32_t a, std::uint32_t b) {
        while (a < b) {
            // Splits a run where a new second begins. With seconds starting at units 0, 100 and
            // 200, units 90 up to 210 add 10, 100 and 10.
            std::uint32_t s = unit_second_[a];
            std::uint32_t end = s + 1 < seconds_.size() ? std::min(b, seconds_[s + 1].second) : b;
            per_second[s] += end - a;
            a = end;
        }
    });
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    // Seconds without a matching sample are left out, so callers must expect gaps.
    for (std::size_t s = 0; s < seconds_.size(); ++s)
        if (per_second[s] > 0) out.emplace_back(seconds_[s].first, per_second[s]);
    return out;
}

std::vector<std::uint64_t> SampleIndex::thread_samples(const SampleFilter& filter) const {
    std::vector<std::uint64_t> out(threads_.size());
    // Passes false, so threads the name filter leaves out still get their counts.
    for_each_counted(filter, false, [&](std::size_t ti, std::uint32_t, std::uint32_t a, std::uint32_t b) {
        out[ti] += b - a;
    });
    return out;
}

bool SampleIndex::pprof(const SampleFilter& filter, std::string& out, std::string& error) const {
    // One pprof sample per (thread, stack).
    std::map<std::pair<std::size_t, std::uint32_t>, std::uint64_t> counts;
    for_each_counted(filter, true, [&](std::size_t ti, std::uint32_t node, std::uint32_t a, std::uint32_t b) {
        counts[{ti, node}] += b - a;
    });
    PprofBuilder builder;
    // Each function and location is made once, when a stack first uses it.
    std::vector<std::uint64_t> locations_of_frame(frames_.size(), 0), function_of_method(methods_.size(), 0);
    std::vector<std::uint64_t> locations;
    for (const auto& [key, n] : counts) {
        locations.clear();
        for (std::uint32_t p = key.second; p != 0; p = nodes_[p].parent) {
            std::uint32_t f = nodes_[p].frame;
            // 0 marks a frame or method not yet made, which works because pprof ids are never 0.
            if (locations_of_frame[f] == 0) {
                std::uint32_t method = frames_[f].method;
                if (function_of_method[method] == 0)
                    function_of_method[method] = builder.function(methods_[method].name, methods_[method].file);
                locations_of_frame[f] = builder.location(function_of_method[method], frames_[f].line);
            }
            locations.push_back(locations_of_frame[f]);
        }
        builder.add_sample(locations, threads_[key.first].name, static_cast<std::int64_t>(n));
    }
    auto [ua, ub] = unit_range(filter);
    // An empty range gets the session's first time and a duration of 0.
    std::int64_t start = ua < ub ? unit_ms_[ua] : first_ms();
    std::int64_t end = ua < ub ? unit_ms_[ub - 1] : start;
    // Milliseconds become the nanoseconds that pprof uses.
    builder.set_time(start * 1000000, (end - start) * 1000000, static_cast<std::int64_t>(interval_ms() * 1e6));
    return gzip_compress(builder.encode(), out, error);
}

}  // namespace talmer
