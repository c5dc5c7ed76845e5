#include "talmer/profile.h"
#include "talmer/release.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace talmer {

namespace {

bool is_name(const std::string& name, std::string_view cls, std::string_view method) {
    return name.size() == cls.size() + 1 + method.size() && name.compare(0, cls.size(), cls) == 0 &&
           name[cls.size()] == '.' && name.compare(cls.size() + 1, method.size(), method) == 0;
}

}  // namespace

Profile::Profile(ProfileOptions options) : options_(options) {}

std::uint32_t Profile::intern_method(std::string_view class_name, std::string_view method_name,
                                     std::string_view source) {
    name_buf_.assign(class_name);
    name_buf_ += '.';
    name_buf_.append(method_name);
    auto it = method_by_name_.find(name_buf_);
    if (it != method_by_name_.end()) return it->second;
    auto index = static_cast<std::uint32_t>(methods_.size());
    methods_.push_back(MethodInfo{name_buf_, source == "unknown" ? std::string() : std::string(source)});
    method_by_name_.emplace(name_buf_, index);
    text_bytes_ += 3 * name_buf_.size() + methods_.back().file.size();  // the method's, its key's and its frame's
    auto frame = static_cast<std::uint32_t>(frames_.size());
    frames_.push_back(FrameInfo{name_buf_, index, 0});
    method_frame_.push_back(frame);
    return index;
}

std::uint32_t Profile::thread_index(std::uint64_t key, std::string_view name) {
    return thread_index(key, name, seeded_hash(name, key));
}

std::uint32_t Profile::thread_index(std::uint64_t key, std::string_view name, std::uint64_t h) {
    bool inserted;
    std::size_t slot = thread_by_hash_.find_or_insert_slot(h, static_cast<std::uint32_t>(threads_.size()), inserted);
    std::uint32_t first = thread_by_hash_.value_at(slot);
    if (!inserted) {
        for (std::uint32_t i = first; i != Node::kNone; i = thread_next_[i])
            if (threads_[i].key == key && threads_[i].name == name) return i;
    }
    auto index = static_cast<std::uint32_t>(threads_.size());
    ThreadInfo t;
    t.name.assign(name);
    t.key = key;
    t.root = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{});
    child_count_.push_back(0);
    threads_.push_back(std::move(t));
    thread_next_.push_back(inserted ? Node::kNone : first);
    if (!inserted) thread_by_hash_.assign(h, index);
    text_bytes_ += name.size();
    return index;
}

std::size_t Profile::memory_bytes() const {
    return text_bytes_ + methods_.capacity() * sizeof(MethodInfo) + frames_.capacity() * sizeof(FrameInfo) +
           nodes_.capacity() * sizeof(Node) + threads_.capacity() * (sizeof(ThreadInfo) + sizeof(std::uint32_t)) +
           cached_.capacity() * sizeof(CachedMethod) + method_frame_.capacity() * sizeof(std::uint32_t) +
           method_by_name_.size() * (sizeof(std::string) + 32) + method_by_id_.memory_bytes() +
           line_frame_.memory_bytes() + children_.memory_bytes() + thread_by_hash_.memory_bytes() +
           child_count_.capacity() + stacks_.capacity() * sizeof(Stack) +
           frame_block_bytes_ + frame_blocks_.capacity() * sizeof(frame_blocks_[0]) + stack_by_hash_.memory_bytes();
}

// A node's children are found on its sibling list while it has few, and in
// children_ once it has kWideNode: a path of new nodes is then laid out in
// the order it is walked and needs no hash insert per frame, while a node
// with many children costs one probe, not a long list.
std::uint32_t Profile::child(std::uint32_t node, std::uint32_t frame) const {
    const auto fresh = static_cast<std::uint32_t>(nodes_.size());
    if (child_count_[node] >= kWideNode) {
        bool inserted;
        std::uint32_t c = children_.find_or_insert(key_of(node, frame), fresh, inserted);
        if (inserted) add_node(node, frame);
        return c;
    }
    for (std::uint32_t c = nodes_[node].first_child; c != Node::kNone; c = nodes_[c].next_sibling)
        if (nodes_[c].frame == frame) return c;
    add_node(node, frame);
    if (++child_count_[node] == kWideNode) {
        bool inserted;
        for (std::uint32_t c = nodes_[node].first_child; c != Node::kNone; c = nodes_[c].next_sibling)
            children_.find_or_insert(key_of(node, nodes_[c].frame), c, inserted);
    }
    return fresh;
}

void Profile::add_node(std::uint32_t parent, std::uint32_t frame) const {
    Node n;
    n.parent = parent;
    n.frame = frame;
    n.next_sibling = nodes_[parent].first_child;
    nodes_[parent].first_child = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    child_count_.push_back(0);
}

namespace {

constexpr std::uint64_t kFrameMul = 0x9E3779B97F4A7C15ull;

// Mixes DEPTH frames into H, two frames per multiply.
std::uint64_t mix_frames(std::uint64_t h, const std::uint32_t* path, std::size_t depth) {
    std::size_t i = 0;
    for (; i + 1 < depth; i += 2) {
        h ^= static_cast<std::uint64_t>(path[i]) << 32 | path[i + 1];
        h = (h ^ (h >> 29)) * kFrameMul;
    }
    if (i < depth) h = (h ^ path[i]) * kFrameMul;
    return h;
}

// Hash of a thread's stack.
std::uint64_t stack_hash(std::uint32_t thread, const std::vector<std::uint32_t>& path) {
    std::uint64_t h = mix_frames((static_cast<std::uint64_t>(thread) << 32 | path.size()) * kFrameMul, path.data(),
                                 path.size());
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
}

}  // namespace

std::uint32_t Profile::stack_of(std::uint32_t thread) {
    auto same = [&](const Stack& s) {
        return s.thread == thread && s.depth == path_.size() &&
               std::equal(path_.begin(), path_.end(), s.frames);
    };
    const std::uint32_t last = threads_[thread].last_stack;
    if (last != Node::kNone && same(stacks_[last])) return last;
    const std::uint64_t h = stack_hash(thread, path_);
    const auto fresh = static_cast<std::uint32_t>(stacks_.size());
    bool inserted;
    const std::size_t slot = stack_by_hash_.find_or_insert_slot(h, fresh, inserted);
    std::uint32_t next = Node::kNone;
    if (!inserted) {
        next = stack_by_hash_.value_at(slot);
        for (std::uint32_t s = next; s != Node::kNone; s = stacks_[s].next_same_hash)
            if (same(stacks_[s])) return s;
        stack_by_hash_.assign(h, fresh);  // another stack with this hash
    }
    stacks_.push_back(Stack{store_frames(path_), static_cast<std::uint32_t>(path_.size()), thread, Node::kNone,
                            next, 0});
    return fresh;
}

std::uint32_t* Profile::store_frames(const std::vector<std::uint32_t>& path) {
    const std::size_t n = path.size();
    if (n > kFrameBlock) {
        // A block of its own, put before the last one, which stays the one to fill.
        auto own = std::unique_ptr<std::uint32_t[]>(new std::uint32_t[n]);
        std::uint32_t* at = own.get();
        std::copy(path.begin(), path.end(), at);
        frame_block_bytes_ += n * sizeof(std::uint32_t);
        frame_blocks_.insert(frame_blocks_.empty() ? frame_blocks_.end() : frame_blocks_.end() - 1, std::move(own));
        return at;
    }
    if (block_size_ - block_used_ < n) {
        block_size_ = std::max(n, std::min(kFrameBlock, std::max<std::size_t>(4096, 2 * block_size_)));
        block_used_ = 0;
        frame_blocks_.push_back(std::unique_ptr<std::uint32_t[]>(new std::uint32_t[block_size_]));
        frame_block_bytes_ += block_size_ * sizeof(std::uint32_t);
    }
    std::uint32_t* at = frame_blocks_.back().get() + block_used_;
    std::copy(path.begin(), path.end(), at);
    block_used_ += n;
    return at;
}

void Profile::build_tree() const {
    // New stacks ordered by thread and their first frames (then arrival), so
    // that a stack mostly follows one that shares its outer part: each is
    // walked only below the part it shares with the one before. The order is
    // only for speed; the walk compares the frames themselves. The sort keys
    // are copies, so sorting does not reach into the frame array.
    new_stacks_.clear();
    for (std::uint32_t s : pending_stacks_) {
        const Stack& st = stacks_[s];
        if (st.leaf != Node::kNone) continue;
        StackKey k{};
        k.thread = st.thread;
        for (std::uint32_t d = 0; d < StackKey::kFrames; ++d)
            k.frames[d] = d < st.depth ? st.frames[d] : 0;
        k.stack = s;
        new_stacks_.push_back(k);
    }
    std::sort(new_stacks_.begin(), new_stacks_.end(), [](const StackKey& x, const StackKey& y) {
        if (x.thread != y.thread) return x.thread < y.thread;
        for (std::uint32_t d = 0; d < StackKey::kFrames; ++d)
            if (x.frames[d] != y.frames[d]) return x.frames[d] < y.frames[d];
        return x.stack < y.stack;
    });
    auto shared_with = [&](const Stack* prev, const Stack& st) {
        std::size_t common = 0;
        if (prev && prev->thread == st.thread) {
            const std::size_t limit = std::min(prev->depth, st.depth);
            while (common < limit && prev->frames[common] == st.frames[common]) ++common;
        }
        return common;
    };
    // At most this many nodes are new: room for them at once, so that a
    // deep stack does not hold the old array and a doubled one together.
    std::size_t most_new = 0;
    const Stack* prev = nullptr;
    for (const StackKey& k : new_stacks_) {
        const Stack& st = stacks_[k.stack];
        most_new += st.depth - shared_with(prev, st);
        prev = &st;
    }
    if (nodes_.size() + most_new > nodes_.capacity()) {
        nodes_.reserve(std::max(nodes_.size() + most_new, 2 * nodes_.capacity()));
        child_count_.reserve(nodes_.capacity());
    }
    prev = nullptr;
    for (const StackKey& k : new_stacks_) {
        Stack& st = stacks_[k.stack];
        const std::size_t common = shared_with(prev, st);
        walked_.resize(common);  // walked_[d]: the node of frame d of the stack before
        std::uint32_t node = common == 0 ? threads_[st.thread].root : walked_[common - 1];
        for (std::size_t d = common; d < st.depth; ++d) {
            node = child(node, st.frames[d]);
            walked_.push_back(node);
        }
        st.leaf = node;
        prev = &st;
    }
    for (std::uint32_t s : pending_stacks_) {
        nodes_[stacks_[s].leaf].self += stacks_[s].pending;
        stacks_[s].pending = 0;
    }
    pending_stacks_.clear();
    release_if_larger(walked_, kHugeUnitBytes);
    release_if_larger(new_stacks_, kHugeUnitBytes);
}

std::vector<std::uint64_t> Profile::node_totals() const {
    // A child is always created after its parent, so one backward pass adds
    // every subtree into its parent. Once the tree is up to date this only
    // reads, so readers may run side by side.
    if (!pending_stacks_.empty()) build_tree();
    std::vector<std::uint64_t> total(nodes_.size());
    for (std::size_t n = nodes_.size(); n-- > 0;) {
        total[n] += nodes_[n].self;
        if (nodes_[n].parent != Node::kNone) total[nodes_[n].parent] += total[n];
    }
    return total;
}

const Profile::CachedMethod& Profile::resolve_method(std::uint64_t method_id, std::string_view class_name,
                                                     std::string_view method_name, std::string_view source,
                                                     std::uint64_t name_hash) {
    bool inserted;
    std::uint32_t slot = method_by_id_.find_or_insert(method_id, static_cast<std::uint32_t>(cached_.size()), inserted);
    if (inserted) cached_.push_back(CachedMethod{Node::kNone, Node::kNone});
    CachedMethod& c = cached_[slot];
    if (name_hash != 0 && c.method != Node::kNone && c.name_hash == name_hash) return c;
    if (c.method == Node::kNone || !is_name(methods_[c.method].name, class_name, method_name)) {
        std::uint32_t index = intern_method(class_name, method_name, source);
        c = CachedMethod{index, method_frame_[index]};
    }
    c.name_hash = name_hash;
    return c;
}

std::uint64_t method_name_hash(std::string_view class_name, std::string_view method_name) {
    return seeded_hash(method_name, seeded_hash(class_name)) | 1;
}

void Profile::add_batch(const UnitBatch& batch) {
    units_ += batch.units;
    // What the batch points at was made on another core: the method table's
    // slots and the threads' names (in the job's bytes) are fetched a few
    // ahead, not missed one after the other on the one aggregating thread.
    constexpr std::size_t kFetchAhead = 8;
    unit_method_frame_.resize(batch.methods.size());
    for (std::size_t i = 0; i < batch.methods.size(); ++i) {
        if (i + kFetchAhead < batch.methods.size()) method_by_id_.prefetch(batch.methods[i + kFetchAhead].method_id);
        const UnitBatch::Method& m = batch.methods[i];
        unit_method_frame_[i] = resolve_method(m.method_id, m.class_name, m.name, m.source, m.name_hash).frame;
    }
    const std::vector<UnitBatch::Entry>& entries = batch.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + kFetchAhead < entries.size()) __builtin_prefetch(entries[i + kFetchAhead].name.data());
        const UnitBatch::Entry& e = entries[i];
        const std::uint32_t ti = thread_index(e.key, e.name, e.thread_hash);
        if (e.depth == 0) continue;
        path_.resize(e.depth);
        const std::uint32_t* p = batch.paths.data() + e.offset;
        for (std::uint32_t d = 0; d < e.depth; ++d) path_[d] = unit_method_frame_[p[d]];
        const std::uint32_t s = stack_of(ti);
        if (stacks_[s].pending == 0) pending_stacks_.push_back(s);
        stacks_[s].pending += e.count;
        ThreadInfo& th = threads_[ti];
        th.last_stack = s;
        th.samples += e.count;
        samples_ += e.count;
    }
    release_if_larger(path_, kHugeUnitBytes);
    release_if_larger(unit_method_frame_, kHugeUnitBytes);
}

namespace {

// The class name and source file of a unit's method line (empty when its
// class line is missing).
std::pair<std::string_view, std::string_view> class_of(const Unit& unit, const MethodView& m) {
    if (m.class_index >= unit.classes.size()) return {};
    return {unit.classes[m.class_index].name, unit.classes[m.class_index].source};
}

// The same method: its class and method names (a source that differs does
// not make another method, as in the profile's own cache).
bool same_method(const UnitBatch::Method& m, std::string_view class_name, std::string_view name) {
    return m.class_name == class_name && m.name == name;
}

// As the stack table's hash; the map's own seeded mix spreads the result.
std::uint64_t entry_hash(std::uint64_t thread_hash, const std::uint32_t* path, std::size_t depth) {
    const std::uint64_t h = mix_frames((thread_hash ^ depth) * kFrameMul, path, depth);
    return h ^ (h >> 32);
}

}  // namespace

// Counts a sample of thread T with path_ in B: one more on its entry, or a
// new entry (a thread without frames counts no sample).
void BatchBuilder::add_entry(UnitBatch& b, const ThreadView& t) {
    const std::uint64_t thread_hash = seeded_hash(t.name, t.key);
    const std::uint64_t h = entry_hash(thread_hash, path_.data(), path_.size());
    bool inserted;
    const std::size_t slot =
        entry_by_hash_.find_or_insert_slot(h, static_cast<std::uint32_t>(b.entries.size()), inserted);
    std::uint32_t next = Node::kNone;
    if (!inserted) {
        next = entry_by_hash_.value_at(slot);
        for (std::uint32_t e = next; e != Node::kNone; e = b.entries[e].next_same_hash) {
            UnitBatch::Entry& x = b.entries[e];
            if (x.key == t.key && x.depth == path_.size() && x.name == t.name &&
                std::equal(path_.begin(), path_.end(), b.paths.begin() + x.offset)) {
                if (!path_.empty()) ++x.count;
                return;
            }
        }
        entry_by_hash_.assign(h, static_cast<std::uint32_t>(b.entries.size()));
    }
    b.entries.push_back(UnitBatch::Entry{t.key, t.name, thread_hash, static_cast<std::uint32_t>(b.paths.size()),
                                         static_cast<std::uint32_t>(path_.size()), path_.empty() ? 0u : 1u, next});
    b.paths.insert(b.paths.end(), path_.begin(), path_.end());
}

bool BatchBuilder::fold(UnitBatch& b, const Unit& unit) {
    // The unit's methods into the union, unless one conflicts.
    // Each method's slot is fetched a few ahead, not missed one after another.
    constexpr std::size_t kFetchAhead = 8;
    const std::size_t methods_before = b.methods.size();
    local_.resize(unit.methods.size());
    for (std::size_t i = 0; i < unit.methods.size(); ++i) {
        if (i + kFetchAhead < unit.methods.size()) method_index_.prefetch(unit.methods[i + kFetchAhead].method_id);
        const MethodView& m = unit.methods[i];
        const auto [class_name, source] = class_of(unit, m);
        bool inserted;
        const std::uint32_t index =
            method_index_.find_or_insert(m.method_id, static_cast<std::uint32_t>(b.methods.size()), inserted);
        if (inserted) {
            b.methods.push_back(
                UnitBatch::Method{m.method_id, class_name, m.name, source, method_name_hash(class_name, m.name)});
        } else if (!same_method(b.methods[index], class_name, m.name)) {
            b.methods.resize(methods_before);
            return false;
        }
        local_[i] = index;
    }
    for (const ThreadView& t : unit.threads) {
        if (!all_threads_ && !is_runnable(t.status)) continue;
        path_.clear();
        for (std::size_t f = t.first_frame + t.frame_count; f-- > t.first_frame;)
            path_.push_back(local_[unit.frames[f].method]);
        add_entry(b, t);
    }
    ++b.units;
    return true;
}

void BatchBuilder::add(const Unit& unit) {
    if (!batches_.empty() && fold(batches_.back(), unit)) return;
    // The first unit, or one that conflicts: it begins the next batch, where
    // it cannot conflict (a unit's method ids are distinct).
    batches_.emplace_back();
    method_index_.clear();
    entry_by_hash_.clear();
    fold(batches_.back(), unit);
}

std::vector<UnitBatch> BatchBuilder::take() {
    for (FlatMap64* map : {&method_index_, &entry_by_hash_}) {
        if (map->memory_bytes() > kKeepBytes) {
            *map = FlatMap64();
        } else {
            map->clear();
        }
    }
    release_if_larger(local_, kKeepBytes);
    release_if_larger(path_, kKeepBytes);
    return std::exchange(batches_, {});
}

std::vector<UnitBatch> make_batches(const std::vector<Unit>& units, bool all_threads) {
    BatchBuilder builder(all_threads);
    for (const Unit& unit : units) builder.add(unit);
    return builder.take();
}

void Profile::add_unit(const Unit& unit) {
    ++units_;

    // Resolve this unit's methods to interned frames. Method and class lines
    // are in ascending id order, so lookups within the unit are binary searches.
    unit_method_frame_.resize(unit.methods.size());
    unit_method_index_.resize(unit.methods.size());
    for (std::size_t i = 0; i < unit.methods.size(); ++i) {
        const MethodView& m = unit.methods[i];
        const auto [class_name, source] = class_of(unit, m);
        const CachedMethod& c = resolve_method(m.method_id, class_name, m.name, source);
        unit_method_index_[i] = c.method;
        unit_method_frame_[i] = c.frame;
    }

    for (const ThreadView& t : unit.threads) {
        if (!options_.all_threads && !is_runnable(t.status)) continue;
        std::uint32_t ti = thread_index(t.key, t.name);
        if (t.frame_count == 0) continue;

        // The VM lists the innermost frame first; the tree starts at the root.
        path_.clear();
        for (std::size_t f = t.first_frame + t.frame_count; f-- > t.first_frame;) {
            const FrameView& fv = unit.frames[f];
            std::uint32_t frame = unit_method_frame_[fv.method];
            if (options_.lines) {
                std::uint32_t method = unit_method_index_[fv.method];
                std::uint64_t k = (static_cast<std::uint64_t>(method) << 32) | static_cast<std::uint32_t>(fv.lineno);
                bool inserted;
                frame = line_frame_.find_or_insert(k, static_cast<std::uint32_t>(frames_.size()), inserted);
                if (inserted)
                    frames_.push_back(
                        FrameInfo{methods_[method].name + ":" + std::to_string(fv.lineno), method, fv.lineno});
            }
            path_.push_back(frame);
        }

        const std::uint32_t s = stack_of(ti);
        if (stacks_[s].pending++ == 0) pending_stacks_.push_back(s);
        ThreadInfo& th = threads_[ti];
        th.last_stack = s;
        ++th.samples;
        ++samples_;
    }
    release_if_larger(path_, kHugeUnitBytes);
}

}  // namespace talmer
