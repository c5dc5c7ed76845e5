/*
 * Encodes the thread stacks of parsed units as ClickHouse RowBinary rows and sends them from one
 * background thread, so a slow or absent server does not hold up the sessions. A StoreSession
 * builds a unit's rows without a lock, then hands them to the StoreCore, whose mutex guards the
 * queue shared with the sending thread. That thread creates the tables, swaps the queue into a
 * batch of its own and retries the batch until it is stored or closing runs out of time. A sample
 * row carries only a stack's hash; the frames go once, in a separate stacks row. Store::start()
 * comes first, and close() joins the thread.
 */
#include "talmer/store.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>
#include <unistd.h>

#include "talmer/console.h"
#include "talmer/profile.h"
#include "talmer/store_http.h"

namespace talmer {

namespace {

using Clock = std::chrono::steady_clock;

// A batch is sent once this much is queued, without waiting for the interval.
constexpr std::size_t kFlushBytes = 8u << 20;
// The stacks known to be queued or stored; past this many the set starts
// over (a stack then goes once more, and its copies merge).
constexpr std::size_t kMaxKnownStacks = 4u << 20;

void store_log(const std::string& text) { log_line("store: " + text); }

// Adding half a MiB before the shift rounds to the nearest: 1572864 bytes (1.5 MiB) print as "2
// MiB", one byte fewer as "1 MiB".
std::string mib(std::size_t bytes) {
    return std::to_string((bytes + (1u << 19)) >> 20) + " MiB";
}

// RowBinary integers are little-endian; the shifts give that order whatever the host's own. Int64
// columns use this too, since the two's complement bits are the same.
void put_u64(std::string& out, std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 8);
}

void put_i32(std::string& out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(u >> (8 * i));
    out.append(b, 4);
}

// LEB128, the length prefix of RowBinary strings and arrays: seven bits a byte, lowest first, with
// the high bit set while more follow. 300 becomes AC 02, and 0 is still one byte.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The length counts bytes, not characters, and no terminator follows; an empty string is a single
// zero byte.
void put_string(std::string& out, std::string_view s) {
    put_varint(out, s.size());
    out.append(s.data(), s.size());
}

// Each step can be undone, so two different inputs never give the same output; it only spreads the
// bits and adds no collisions of its own.
std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Database and cluster names are pasted between backticks into SQL, so a backtick, quote or space
// must not get through. The cast matters: isalnum is undefined for a negative char.
bool plain_name(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

std::string host_name() {
    // Zeroed and filled to one byte less than its size, so a host name cut short is still
    // terminated.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "unknown";
    return buf;
}

}  // namespace

// The result depends on the three texts alone, so one method hashes alike in every session and
// after a restart. Stored stack ids are built from it: changing the arithmetic would give known
// stacks new ids that no longer match the rows already in the tables.
std::uint64_t store_method_hash(std::string_view class_name, std::string_view method, std::string_view signature) {
    // Eight bytes at a time (read little-endian, as on every target we
    // build for), each text closed by its length so the parts cannot shift.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::string_view part : {class_name, method, signature}) {
        const char* p = part.data();
        std::size_t n = part.size();
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
            h ^= h >> 29;
        }
        std::uint64_t w = 0;
        // At most seven bytes are left here. They fill the low 56 bits of w and the low byte of
        // the length goes in the top eight, so the two do not overlap: for "foo", three text bytes
        // below and a 3 on top.
        std::memcpy(&w, p, n);
        h = (h ^ w ^ (static_cast<std::uint64_t>(part.size()) << 56)) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
    }
    return mix64(h);
}

// The statements are to be run in order: the database before its tables, and the local tables
// before the Distributed ones that name them. Each has IF NOT EXISTS, so the whole list can be run
// again after a failure half way.
std::vector<std::string> store_schema(const std::string& database, const std::string& cluster) {
    const std::string db = "`" + database + "`.";
    const std::string samples_columns =
        "(date Date DEFAULT toDate(toDateTime(intDiv(time_ms, 1000))), time_ms UInt64, host String, "
        "session String, pid Int64, description String, thread String, runnable UInt8, stack UInt64)";
    const std::string samples_engine =
        "ENGINE = MergeTree() PARTITION BY toYYYYMM(date) ORDER BY (description, time_ms)";
    const std::string stacks_columns =
        "(stack UInt64, classes Array(String), methods Array(String), signatures Array(String), "
        "files Array(String), lines Array(Int32))";
    // Rows with the same stack id collapse into one when ClickHouse merges parts, so sending a
    // definition twice is harmless. Until a merge, a query can still meet both copies.
    const std::string stacks_engine = "ENGINE = ReplacingMergeTree() ORDER BY stack";

    std::vector<std::string> out{"CREATE DATABASE IF NOT EXISTS `" + database + "`"};
    if (cluster.empty()) {
        out.push_back("CREATE TABLE IF NOT EXISTS " + db + "stacks " + stacks_columns + " " + stacks_engine);
        out.push_back("CREATE TABLE IF NOT EXISTS " + db + "samples " + samples_columns + " " + samples_engine);
        return out;
    }
    out.push_back("CREATE TABLE IF NOT EXISTS " + db + "stacks_local " + stacks_columns + " " + stacks_engine);
    out.push_back("CREATE TABLE IF NOT EXISTS " + db + "samples_local " + samples_columns + " " + samples_engine);
    // Sharding by stack id puts all copies of a stack on one shard, the only place where the local
    // table can merge them. Samples have nothing to merge and are spread at random.
    out.push_back("CREATE TABLE IF NOT EXISTS " + db + "stacks " + stacks_columns + " ENGINE = Distributed(`" +
                  cluster + "`, `" + database + "`, stacks_local, stack)");
    out.push_back("CREATE TABLE IF NOT EXISTS " + db + "samples " + samples_columns + " ENGINE = Distributed(`" +
                  cluster + "`, `" + database + "`, samples_local, rand())");
    return out;
}

// What the sessions and the sending thread share.
struct StoreCore {
    // These three are set before the thread starts and only read afterwards, so they need no lock.
    StoreOptions options;
    StoreUrl url;
    std::string host = host_name();

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::string samples, stacks;  // queued RowBinary rows
    std::uint64_t sample_rows = 0;
    std::size_t in_flight_bytes = 0;  // taken by the thread, not yet stored
    // Shared by all sessions: a stack that two of them meet is queued once.
    std::unordered_set<std::uint64_t> known_stacks;
    std::uint64_t queued = 0, inserted = 0, dropped = 0, failures = 0;
    std::uint64_t dropped_reported = 0;
    bool dropping = false;  // the queue was full at the last unit
    bool closing = false;
    // Joined without holding the mutex, which run() needs in order to finish.
    std::thread thread;

    // Queues one unit's rows and the stacks first seen in this session;
    // false when the queue is full (nothing of the unit is kept).
    bool submit(const std::string& rows, std::uint64_t n, std::vector<std::pair<std::uint64_t, std::string>>& defs) {
        std::size_t defs_bytes = 0;
        for (const auto& d : defs) defs_bytes += d.second.size();
        std::lock_guard<std::mutex> lock(mutex);
        // Checked before anything changes, so a unit is queued whole or not at all. The batch
        // being sent counts as well: with a 64 MiB limit, 8 in flight and 50 queued, a unit of 7
        // is refused. Definitions already known are counted too, so the sum may be a little high.
        if (in_flight_bytes + samples.size() + stacks.size() + rows.size() + defs_bytes > options.max_buffer) {
            // Logged once for each spell of a full queue; the next accepted unit resets the flag.
            if (!dropping) {
                dropping = true;
                store_log("the queue for ClickHouse is full (" + mib(options.max_buffer) +
                          "); dropping new samples until it drains (the local files keep everything)");
            }
            dropped += n;
            return false;
        }
        dropping = false;
        samples += rows;
        sample_rows += n;
        queued += n;
        if (known_stacks.size() + defs.size() > kMaxKnownStacks) known_stacks.clear();
        for (const auto& d : defs) {
            if (!known_stacks.insert(d.first).second) continue;
            stacks += d.second;
        }
        // Below this size no wake-up is needed: the thread looks at the queue by itself after each
        // flush interval.
        if (samples.size() + stacks.size() >= kFlushBytes) wake.notify_one();
        return true;
    }

    void run();
};

// The mutex is held only to take rows and to update the counters, never during a request, so
// sessions go on queuing while ClickHouse is slow.
void StoreCore::run() {
    StoreClient client(url, "", options.timeout);
    bool schema_ready = false;
    bool failing = false;
    std::string last_error;
    Clock::time_point last_report{};
    Clock::duration backoff = std::chrono::milliseconds(250);
    Clock::time_point close_deadline = Clock::time_point::max();

    // Owned by this thread and kept across rounds: what a failed insert leaves here is sent again
    // before newer rows are taken.
    std::string batch_samples, batch_stacks;
    std::uint64_t batch_sample_rows = 0;
    bool close_noticed = false;
    const std::string db = "`" + options.database + "`.";
    const std::string insert_samples = "INSERT INTO " + db + "samples (" + std::string(kSamplesColumns) + ") FORMAT RowBinary";
    const std::string insert_stacks = "INSERT INTO " + db + "stacks (" + std::string(kStacksColumns) + ") FORMAT RowBinary";

    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // While failing, only the backoff and the start of closing wake it.
            Clock::duration wait = failing ? backoff : Clock::duration(options.flush_interval);
            if (!schema_ready && !failing) wait = Clock::duration::zero();  // tables first, at once
            // The start of closing cuts a backoff short once; close_noticed then makes later
            // backoffs run their full length instead of spinning. A timeout also ends the wait,
            // and whatever is queued by then goes out, however little.
            wake.wait_for(lock, wait, [&] {
                return (closing && !close_noticed) ||
                       (!failing && (closing || samples.size() + stacks.size() >= kFlushBytes));
            });
            // The deadline counts from when the thread notices the closing, which may be after a
            // request that was under way. It is checked between attempts and does not interrupt
            // one.
            if (closing && !close_noticed) {
                close_noticed = true;
                close_deadline = Clock::now() + options.close_timeout;
            }
            if (batch_samples.empty() && batch_stacks.empty()) {
                batch_samples.swap(samples);
                batch_stacks.swap(stacks);
                batch_sample_rows = sample_rows;
                sample_rows = 0;
                // Keeps the taken rows within the limit that submit() checks; otherwise the swap
                // would make room for a second full queue.
                in_flight_bytes = batch_samples.size() + batch_stacks.size();
            }
            // The batch was just refilled if it was empty, so an empty one here means the shared
            // queue is empty too and nothing is left behind.
            if (closing && batch_samples.empty() && batch_stacks.empty()) break;
            if (closing && Clock::now() >= close_deadline) {
                std::uint64_t lost = batch_sample_rows + sample_rows;
                dropped += lost;
                store_log(std::to_string(lost) + " samples not stored: ClickHouse at " + url.text +
                          " did not take them within " +
                          std::to_string(options.close_timeout.count() / 1000) + " s of exit (" + last_error + ")");
                break;
            }
        }

        std::string error;
        bool ok = true;
        if (!schema_ready) {
            for (const std::string& statement : store_schema(options.database, options.cluster)) {
                if (!client.execute(statement, error)) {
                    ok = false;
                    break;
                }
            }
            // After a failure the next round starts again from the first statement; no insert is
            // tried until all have succeeded in one round.
            schema_ready = ok;
        }
        // Stacks before the samples that refer to them; on a cluster, on
        // their shards before the samples go (which may travel behind).
        if (ok && !batch_stacks.empty()) {
            std::string ignored;
            ok = client.execute(insert_stacks, batch_stacks, ignored, error, "insert_distributed_sync=1");
            // Cleared apart from the samples: if only the samples fail, the retry does not send
            // the stacks again.
            if (ok) batch_stacks.clear();
        }
        if (ok && !batch_samples.empty()) {
            std::string ignored;
            ok = client.execute(insert_samples, batch_samples, ignored, error);
            if (ok) batch_samples.clear();
        }

        std::lock_guard<std::mutex> lock(mutex);
        if (ok) {
            inserted += batch_sample_rows;
            batch_sample_rows = 0;
            in_flight_bytes = 0;
            if (failing) {
                store_log("ClickHouse at " + url.text + " takes rows again; " + std::to_string(dropped) +
                          " samples dropped so far");
                dropped_reported = dropped;
            }
            failing = false;
            backoff = std::chrono::milliseconds(250);
            continue;
        }
        ++failures;
        last_error = error;
        // Stacks that did get stored no longer count, so a half-successful round already gives the
        // sessions some room.
        in_flight_bytes = batch_samples.size() + batch_stacks.size();
        Clock::time_point now = Clock::now();
        if (!failing || now - last_report >= std::chrono::seconds(10) || dropped != dropped_reported) {
            // The first failure after a success is logged at once, later ones at most every ten
            // seconds.
            if (!failing || now - last_report >= std::chrono::seconds(10)) {
                store_log("cannot store in ClickHouse at " + url.text + ": " + error + "; " +
                          std::to_string(batch_sample_rows + sample_rows) + " samples waiting, " +
                          std::to_string(dropped) + " dropped so far; retrying");
                last_report = now;
                dropped_reported = dropped;
            }
        }
        failing = true;
        // Doubled before the wait, so the pauses run 500 ms, 1 s, 2 s, 4 s, then 5 s each until a
        // round succeeds.
        backoff = std::min<Clock::duration>(backoff * 2, std::chrono::seconds(5));
    }
}

StoreSession::StoreSession(std::shared_ptr<StoreCore> core) : core_(std::move(core)) {
    std::random_device rd;
    // The clock is mixed in so that ids still differ between runs where random_device repeats its
    // sequence.
    std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
                      static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(mix64(r)));
    id_ = buf;
}

StoreSession::~StoreSession() = default;

// Caches hashes by method id but does not rely on the id alone: when the texts differ from the
// last ones seen under it, the entry is hashed anew and overwritten.
std::uint64_t StoreSession::method_hash(const Unit& unit, const MethodView& m) {
    std::string_view class_name =
        m.class_index < unit.classes.size() ? unit.classes[m.class_index].name : std::string_view();
    bool inserted;
    // The slot offered is the index the next entry will get, so the emplace_back must follow at
    // once to keep the map and methods_ in step.
    std::uint32_t slot = method_by_id_.find_or_insert(m.method_id, static_cast<std::uint32_t>(methods_.size()), inserted);
    if (inserted) methods_.emplace_back();
    KnownMethod& k = methods_[slot];
    const std::string_view text(k.text);
    // The part sizes are compared as well as the joined text, since "ab" + "c" and "a" + "bc" join
    // to the same string.
    if (!inserted && k.class_size == class_name.size() && k.name_size == m.name.size() &&
        text.size() == class_name.size() + m.name.size() + m.signature.size() &&
        text.substr(0, k.class_size) == class_name && text.substr(k.class_size, k.name_size) == m.name &&
        text.substr(k.class_size + k.name_size) == m.signature)
        return k.hash;
    k.hash = store_method_hash(class_name, m.name, m.signature);
    k.text.assign(class_name).append(m.name).append(m.signature);
    k.class_size = static_cast<std::uint32_t>(class_name.size());
    k.name_size = static_cast<std::uint32_t>(m.name.size());
    return k.hash;
}

// RowBinary carries no column names, so the order of the puts must match kSamplesColumns and
// kStacksColumns. The buffers are members reused from unit to unit, so calls on one session must
// not overlap.
void StoreSession::add_unit(const Header& header, const Unit& unit) {
    // Host, session, pid and description are the same in row after row, so they are encoded once
    // and copied; a new pid rebuilds them.
    if (prefix_pid_ != header.pid || prefix_.empty()) {
        prefix_.clear();
        put_string(prefix_, core_->host);
        put_string(prefix_, id_);
        put_u64(prefix_, static_cast<std::uint64_t>(header.pid));
        put_string(prefix_, header.has_description ? std::string_view(header.description) : std::string_view());
        prefix_pid_ = header.pid;
    }
    std::uint64_t now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());

    // Hashed once per method up front, as many frames may point at the same one.
    method_hash_.resize(unit.methods.size());
    for (std::size_t i = 0; i < unit.methods.size(); ++i) method_hash_[i] = method_hash(unit, unit.methods[i]);

    rows_.clear();
    new_stacks_.clear();
    std::uint64_t n = 0;
    for (const ThreadView& t : unit.threads) {
        if (t.frame_count == 0) continue;
        // Root first, as the stacks table keeps frames.
        std::uint64_t h = t.frame_count;
        // Counts down without an unsigned index passing below its start: with first_frame 10 and
        // frame_count 3 it visits 12, 11, 10.
        for (std::size_t f = t.first_frame + t.frame_count; f-- > t.first_frame;) {
            const FrameView& fv = unit.frames[f];
            h = store_stack_step(h, method_hash_[fv.method], fv.lineno);
        }
        h = mix64(h);
        put_u64(rows_, now_ms);
        rows_ += prefix_;
        put_string(rows_, t.name);
        rows_.push_back(is_runnable(t.status) ? 1 : 0);
        put_u64(rows_, h);
        ++n;
        bool inserted;
        // A stack this session has met before needs only its sample row. For a new one the
        // definition is built, and submit() still skips it if another session has queued it.
        seen_.find_or_insert(h, 0, inserted);
        if (!inserted) continue;

        std::string def;
        put_u64(def, h);
        // Writes one array column: the frame count, then one element per frame. The callback must
        // put exactly one element each time, or the server would misread all the bytes after it. A
        // stack of two frames gives its hash, then 2 classes, 2 methods, 2 signatures, 2 files and
        // 2 lines.
        auto array = [&](auto field) {
            put_varint(def, t.frame_count);
            for (std::size_t f = t.first_frame + t.frame_count; f-- > t.first_frame;) field(unit.frames[f]);
        };
        auto class_of = [&](const FrameView& fv) -> const ClassView* {
            const MethodView& m = unit.methods[fv.method];
            return m.class_index < unit.classes.size() ? &unit.classes[m.class_index] : nullptr;
        };
        array([&](const FrameView& fv) {
            const ClassView* c = class_of(fv);
            // A frame without a known class still puts an empty string, so position i means the
            // same frame in all five arrays.
            put_string(def, c ? c->name : std::string_view());
        });
        array([&](const FrameView& fv) { put_string(def, unit.methods[fv.method].name); });
        array([&](const FrameView& fv) { put_string(def, unit.methods[fv.method].signature); });
        array([&](const FrameView& fv) {
            const ClassView* c = class_of(fv);
            put_string(def, c && c->source != "unknown" ? c->source : std::string_view());
        });
        array([&](const FrameView& fv) { put_i32(def, fv.lineno); });
        new_stacks_.emplace_back(h, std::move(def));
    }
    if (n == 0) return;
    if (!core_->submit(rows_, n, new_stacks_)) {
        // Dropped: the stacks first seen here must go with a later unit
        // (forgetting them all is simpler, and drops are rare).
        if (!new_stacks_.empty()) seen_.clear();
    }
}

Store::Store(std::shared_ptr<StoreCore> core) : core_(std::move(core)) {}

// Only checks the options and starts the thread; a server that cannot be reached is no error here,
// as run() keeps trying. On null, ERROR names the option at fault and no thread was started.
std::unique_ptr<Store> Store::start(const StoreOptions& options, std::string& error) {
    auto core = std::make_shared<StoreCore>();
    core->options = options;
    if (!parse_store_url(options.url, core->url, error)) {
        error = "--clickhouse: " + error;
        return nullptr;
    }
    if (!plain_name(options.database)) {
        error = "--clickhouse-database: use letters, digits and '_' only, not \"" + options.database + "\"";
        return nullptr;
    }
    if (!options.cluster.empty() && !plain_name(options.cluster)) {
        error = "--clickhouse-cluster: use letters, digits and '_' only, not \"" + options.cluster + "\"";
        return nullptr;
    }
    // A plain pointer is enough: Store holds the core and joins the thread in close() before
    // letting go of it.
    StoreCore* c = core.get();
    core->thread = std::thread([c] { c->run(); });
    return std::unique_ptr<Store>(new Store(std::move(core)));
}

Store::~Store() { close(); }

// The session shares ownership of the core and may outlive the Store, but rows must be submitted
// before close() to be sent.
std::unique_ptr<StoreSession> Store::open_session() { return std::make_unique<StoreSession>(core_); }

void Store::close() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        // A repeated call, such as the destructor's after an explicit close(), ends here without
        // logging the totals twice.
        if (core_->closing && !core_->thread.joinable()) return;
        core_->closing = true;
        core_->wake.notify_one();
    }
    // Outside the lock, or the thread could never take the mutex to drain the queue and this would
    // wait forever. The same goes for counts() below, which locks for itself.
    if (core_->thread.joinable()) core_->thread.join();
    Counts c = counts();
    store_log(std::to_string(c.inserted) + " samples stored in ClickHouse at " + core_->url.text + " (database " +
              core_->options.database + ")" + (c.dropped > 0 ? ", " + std::to_string(c.dropped) + " dropped" : ""));
}

// One lock for all four, so they fit together. Samples refused by submit() count as dropped but
// not queued; those given up on at exit count as both.
Store::Counts Store::counts() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    Counts c;
    c.queued = core_->queued;
    c.inserted = core_->inserted;
    c.dropped = core_->dropped;
    c.failures = core_->failures;
    return c;
}

}  // namespace talmer
