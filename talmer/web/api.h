// The web view's JSON and text API over the session folders of one output
// folder, answered from each session's SampleIndex:
//
//   GET /api/sessions                      every session, newest first
//   GET /api/sessions/ID                   one session
//   GET /api/sessions/ID/folded            collapsed stacks "a;b;c COUNT"
//   GET /api/sessions/ID/timeline          [{"t": MS, "samples": N}], per second
//   GET /api/sessions/ID/threads           the session's threads and their samples
//   GET /api/sessions/ID/profile.pb.gz     pprof's format
//   GET /api/diff?base=ID&test=ID          "stack BASE TEST" lines
//
// Filters: mode=cpu|wall, from, to (ms since the epoch of a unit's arrival,
// from <= t < to), thread=TEXT (name contains; repeatable), thread_name=NAME
// (exact; repeatable), lines=0|1. Unknown sessions give 404, bad parameters
// 400, each with a one-line reason. A session id is checked to be a plain
// folder name before it is joined to any path.
//
// Worker thread only: the catalog and its indexes are not locked.
#ifndef TALMER_WEB_API_H
#define TALMER_WEB_API_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talmer/http_server.h"
#include "talmer/web/sample_index.h"

namespace talmer {

// Letters, digits, '.', '_' and '-', at most 200 bytes, not "." or "..":
// the names talmer gives session folders.
bool valid_session_id(std::string_view id);

class SessionCatalog {
public:
    // IS_LIVE tells whether the collector still receives a session (any thread may update what it reads).
    SessionCatalog(std::string out_dir, std::function<bool(const std::string&)> is_live);

    const std::string& out_dir() const { return out_dir_; }
    bool live(const std::string& id) const { return is_live_(id); }
    // The session's index brought up to date, or null with STATUS (400, 404
    // or 500) and WHY.
    SampleIndex* find(const std::string& id, int& status, std::string& why);
    // Every session folder's session_json and start, newest first. A
    // session that has ended is read once; later lists reuse its summary.
    std::vector<std::string> list();
    // Lets go of a session's index (read again when asked for).
    void forget(const std::string& id) { indexes_.erase(id); }

    // Ended sessions whose index is kept; beyond it the least recently
    // asked for is dropped (and read again when asked for).
    static constexpr std::size_t kKeptEnded = 8;
    // And no more than this many bytes of them, beside the one asked for
    // last: a few sessions of huge units would hold gigabytes.
    static constexpr std::size_t kKeptEndedBytes = 256u << 20;

private:
    struct Entry {
        std::unique_ptr<SampleIndex> index;
        std::uint64_t used = 0;  // tick of the last find()
    };
    struct Summary {
        std::int64_t started = 0;
        std::string json;
    };
    void drop_old_indexes(const std::string& keep);

    std::string out_dir_;
    std::function<bool(const std::string&)> is_live_;
    std::map<std::string, Entry> indexes_;
    std::map<std::string, Summary> ended_;  // summaries of ended sessions
    std::uint64_t tick_ = 0;
};

HttpResponse handle_api(SessionCatalog& catalog, const HttpRequest& request);

// {"id":..., "pid":..., ...} of one session.
std::string session_json(const std::string& id, const SampleIndex& index, bool live);
// [{"t":MS,"samples":N},...]
std::string timeline_json(const std::vector<std::pair<std::int64_t, std::uint64_t>>& seconds);

// Writes profile.pb.gz and timeline.json of INDEX into DIR (every thread
// block with frames when WALL, else the runnable ones).
bool write_session_web_files(const std::string& dir, const SampleIndex& index, bool wall, std::string& error);

}  // namespace talmer

#endif
