#include "talmer/profile.h"

#include <algorithm>
#include <cstring>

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
    auto frame = static_cast<std::uint32_t>(frames_.size());
    frames_.push_back(FrameInfo{name_buf_, index, 0});
    method_frame_.push_back(frame);
    return index;
}

std::uint32_t Profile::thread_index(std::uint64_t key, std::string_view name) {
    std::vector<std::uint32_t>& candidates = threads_by_key_[key];
    for (std::uint32_t i : candidates)
        if (threads_[i].name == name) return i;
    auto index = static_cast<std::uint32_t>(threads_.size());
    ThreadInfo t;
    t.name.assign(name);
    t.key = key;
    t.root = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{});
    threads_.push_back(std::move(t));
    candidates.push_back(index);
    return index;
}

std::uint32_t Profile::child(std::uint32_t node, std::uint32_t frame) {
    std::uint64_t k = (static_cast<std::uint64_t>(node) << 32) | frame;
    auto [it, inserted] = children_.try_emplace(k, static_cast<std::uint32_t>(nodes_.size()));
    if (inserted) {
        Node n;
        n.parent = node;
        n.frame = frame;
        n.next_sibling = nodes_[node].first_child;
        nodes_.push_back(n);
        nodes_[node].first_child = it->second;
    }
    return it->second;
}

void Profile::add_unit(const Unit& unit) {
    ++units_;

    // Resolve this unit's methods to interned frames. Method and class lines
    // are in ascending id order, so lookups within the unit are binary searches.
    unit_method_frame_.resize(unit.methods.size());
    unit_method_index_.resize(unit.methods.size());
    for (std::size_t i = 0; i < unit.methods.size(); ++i) {
        const MethodView& m = unit.methods[i];
        auto cls = std::lower_bound(unit.classes.begin(), unit.classes.end(), m.class_id,
                                    [](const ClassView& c, std::uint64_t id) { return c.class_id < id; });
        std::string_view class_name = cls != unit.classes.end() ? cls->name : std::string_view();
        std::string_view source = cls != unit.classes.end() ? cls->source : std::string_view();
        auto it = method_by_id_.find(m.method_id);
        if (it == method_by_id_.end() || !is_name(methods_[it->second.method].name, class_name, m.name)) {
            std::uint32_t index = intern_method(class_name, m.name, source);
            it = method_by_id_.insert_or_assign(m.method_id, CachedMethod{index, method_frame_[index]}).first;
        }
        unit_method_index_[i] = it->second.method;
        unit_method_frame_[i] = it->second.frame;
    }

    for (const ThreadView& t : unit.threads) {
        if (!options_.all_threads && !is_runnable(t.status)) continue;
        std::uint32_t ti = thread_index(t.key, t.name);
        if (t.frame_count == 0) continue;

        // The VM lists the innermost frame first; the tree starts at the root.
        path_.clear();
        for (std::size_t f = t.first_frame + t.frame_count; f-- > t.first_frame;) {
            const FrameView& fv = unit.frames[f];
            auto m = std::lower_bound(unit.methods.begin(), unit.methods.end(), fv.method_id,
                                      [](const MethodView& mv, std::uint64_t id) { return mv.method_id < id; });
            auto mi = static_cast<std::size_t>(m - unit.methods.begin());
            std::uint32_t frame = unit_method_frame_[mi];
            if (options_.lines) {
                std::uint32_t method = unit_method_index_[mi];
                std::uint64_t k = (static_cast<std::uint64_t>(method) << 32) | static_cast<std::uint32_t>(fv.lineno);
                auto [it, inserted] = line_frame_.try_emplace(k, static_cast<std::uint32_t>(frames_.size()));
                if (inserted)
                    frames_.push_back(
                        FrameInfo{methods_[method].name + ":" + std::to_string(fv.lineno), method, fv.lineno});
                frame = it->second;
            }
            path_.push_back(frame);
        }

        ThreadInfo& th = threads_[ti];
        std::uint32_t leaf;
        if (th.last_leaf != Node::kNone && th.last_path == path_) {
            leaf = th.last_leaf;
        } else {
            leaf = th.root;
            for (std::uint32_t frame : path_) leaf = child(leaf, frame);
            th.last_path = path_;
            th.last_leaf = leaf;
        }
        ++nodes_[leaf].self;
        for (std::uint32_t n = leaf; n != Node::kNone; n = nodes_[n].parent) ++nodes_[n].total;
        ++th.samples;
        ++samples_;
        if (!th.timeline.empty() && th.timeline.back().first == leaf && th.timeline.back().second < UINT32_MAX)
            ++th.timeline.back().second;
        else
            th.timeline.emplace_back(leaf, 1);
    }
}

}  // namespace talmer
