// talmer's bulk ingest (units split at their ends and parsed as jobs, with
// the sequential parser taking over at the first surprise) against one
// sequential parser on the same bytes: the final state, error, counts,
// header and the whole aggregated profile must be the same.
//
// Input: a seed byte for the chunk sizes and the job schedule, a repeat
// count, a two-byte length, then a body of that length and a tail. The
// stream is the body repeated (to at least 180 KB, so bulk reads occur)
// followed by the tail. Jobs run on the fuzzer's thread, deferred and in a
// scrambled order, so the schedule is explored without timing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "talmer/ingest.h"
#include "talmer/profile.h"
#include "talmer/stream_parser.h"

namespace {

using talmer::Ingest;
using talmer::Profile;
using talmer::StreamParser;

class Rng {
public:
    explicit Rng(std::uint8_t seed) : state_(0x85EBCA6Bu ^ (seed * 0x27D4EB2Du)) {}
    std::uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

private:
    std::uint32_t state_;
};

std::size_t chunk_size(Rng& rng, std::size_t left) {
    const std::uint32_t r = rng.next();
    std::size_t n;
    switch (r % 6) {
    case 0: n = 1 + (r >> 8) % 16; break;
    case 1: n = 1 + (r >> 8) % 4000; break;
    case 2:
    case 3: n = Ingest::kParallelFeed + (r >> 8) % Ingest::kParallelFeed; break;
    case 4: n = Ingest::kParallelFeed - 1; break;
    default: n = left; break;
    }
    return std::min(n, left);
}

void add(std::string& d, std::uint64_t v) {
    d += std::to_string(v);
    d += ';';
}

std::string digest(const Profile& p) {
    std::string d;
    add(d, p.units());
    add(d, p.samples());
    for (const auto& m : p.methods()) d += m.name + "|" + m.file + ";";
    for (const auto& f : p.frames()) {
        d += f.name + ";";
        add(d, f.method);
        add(d, static_cast<std::uint32_t>(f.line));
    }
    for (const auto& n : p.nodes()) {
        add(d, n.parent);
        add(d, n.frame);
        add(d, n.first_child);
        add(d, n.next_sibling);
        add(d, n.self);
    }
    for (const auto& t : p.threads()) {
        d += t.name + ";";
        add(d, t.key);
        add(d, t.root);
        add(d, t.samples);
    }
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    Rng rng(data[0]);
    const std::size_t repeats_asked = data[1];
    const std::size_t body_len = std::min<std::size_t>(data[2] | data[3] << 8, size - 4);
    const std::string body(reinterpret_cast<const char*>(data + 4), body_len);
    const std::string tail(reinterpret_cast<const char*>(data + 4 + body_len), size - 4 - body_len);
    std::string stream;
    if (!body.empty()) {
        const std::size_t repeats = std::min<std::size_t>(std::max<std::size_t>(repeats_asked, 180000 / body.size() + 1),
                                                          (2u << 20) / body.size() + 1);
        stream.reserve(body.size() * repeats + tail.size());
        for (std::size_t i = 0; i < repeats; ++i) stream += body;
    }
    stream += tail;

    // The reference: one sequential parser in one piece.
    Profile expected_profile;
    StreamParser reference([&](const talmer::Unit& u) { expected_profile.add_unit(u); });
    reference.feed(stream.data(), stream.size());
    reference.finish();

    // The ingest, fed in chunks; jobs wait in a queue and run in a scrambled
    // order between feeds, some before the next feed and the rest later.
    Profile profile;
    std::vector<std::function<void()>> queued;
    Ingest ingest(
        profile, [&](std::function<void()> task) { queued.push_back(std::move(task)); }, [] {});
    auto run_some = [&](bool all) {
        while (!queued.empty()) {
            if (!all && rng.next() % 3 == 0) break;
            const std::size_t i = rng.next() % queued.size();
            std::function<void()> task = std::move(queued[i]);
            queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(i));
            task();
        }
    };
    bool went_parallel = false;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const std::size_t n = chunk_size(rng, stream.size() - pos);
        ingest.feed(stream.data() + pos, n);
        pos += n;
        went_parallel = went_parallel || ingest.parallel();
        run_some(false);
        ingest.drain();
        FUZZ_CHECK(ingest.units() <= reference.units() || reference.failed(), "ingest ahead of the reference");
    }
    run_some(true);
    ingest.drain();
    FUZZ_CHECK(ingest.idle(), "jobs left after every task ran");
    ingest.finish();

    FUZZ_CHECK(ingest.state() == reference.state(), "state %d, sequential %d", static_cast<int>(ingest.state()),
               static_cast<int>(reference.state()));
    FUZZ_CHECK(ingest.error().line == reference.error().line && ingest.error().message == reference.error().message,
               "error at line %llu \"%s\", sequential at line %llu \"%s\"",
               static_cast<unsigned long long>(ingest.error().line), ingest.error().message.c_str(),
               static_cast<unsigned long long>(reference.error().line), reference.error().message.c_str());
    FUZZ_CHECK(ingest.units() == reference.units(), "%llu units, sequential %llu",
               static_cast<unsigned long long>(ingest.units()), static_cast<unsigned long long>(reference.units()));
    FUZZ_CHECK((ingest.header() == nullptr) == (reference.header() == nullptr) &&
                   (!ingest.header() || ingest.header()->line == reference.header()->line),
               "headers differ");
    if (!reference.failed())
        FUZZ_CHECK(ingest.pending_bytes() == reference.pending_bytes(), "%zu bytes pending, sequential %zu",
                   ingest.pending_bytes(), reference.pending_bytes());
    FUZZ_CHECK(digest(profile) == digest(expected_profile), "profiles differ (%llu vs %llu samples)%s",
               static_cast<unsigned long long>(profile.samples()),
               static_cast<unsigned long long>(expected_profile.samples()), went_parallel ? ", after going parallel" : "");
    return 0;
}
