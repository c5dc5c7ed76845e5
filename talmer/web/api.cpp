/*
 * Answers the web API's requests as JSON, folded text or a gzipped profile, computed from a
 * session's sample index. handle_api splits the path, checks the parameters and gets the index
 * from SessionCatalog::find, which creates it or brings it up to date. The catalog holds two
 * caches: the indexes, where ended sessions are bounded by count and bytes, and small summaries of
 * ended sessions that list() reuses. A pointer from find() stays the catalog's and may dangle
 * after the next find(), so work on one index is finished before another is requested.
 */
#include "talmer/web/api.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

#include "talmer/report.h"

namespace talmer {

namespace {

// In bytes, for the value of any one parameter.
constexpr std::size_t kMaxParamValue = 1024;

// What parse_query understood of a request. An empty base or test means that no id was given.
struct Query {
    SampleFilter filter;
    bool lines = false;
    std::string base, test;
};

// The 16-character limit keeps the number far below the int64 maximum. from_chars stops at the
// first character that is no digit, so "12x" fails the end pointer test; it does take a minus
// sign, which is why "-5" needs the test for a negative result.
bool parse_ms(const std::string& text, std::int64_t& out) {
    if (text.empty() || text.size() > 16) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && out >= 0;
}

// Fills Q from the request's parameters; only those in ALLOWED are accepted.
bool parse_query(const HttpRequest& request, std::initializer_list<std::string_view> allowed, Query& q,
                 std::string& why) {
    // mode and lines end up in plain bools that cannot show whether they were set, so repeats are
    // tracked here; from and to are optionals and need no flag.
    bool have_mode = false, have_lines = false;
    for (const auto& [key, value] : request.query) {
        // A parameter that is valid for another path is refused as well, so a filter that would
        // have no effect gives an error instead of a misleading answer. At most 64 bytes of the
        // key are echoed.
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            why = "unknown parameter \"" + key.substr(0, 64) + "\"";
            return false;
        }
        if (value.size() > kMaxParamValue) {
            why = key + ": longer than " + std::to_string(kMaxParamValue) + " bytes";
            return false;
        }
        if (key == "mode") {
            if (have_mode) {
                why = "mode given more than once";
                return false;
            }
            have_mode = true;
            if (value != "cpu" && value != "wall") {
                why = "mode: expected cpu or wall";
                return false;
            }
            q.filter.wall = value == "wall";
        } else if (key == "from" || key == "to") {
            std::int64_t ms;
            if ((key == "from" ? q.filter.from : q.filter.to).has_value()) {
                why = key + " given more than once";
                return false;
            }
            if (!parse_ms(value, ms)) {
                why = key + ": expected ms since the epoch (decimal digits)";
                return false;
            }
            (key == "from" ? q.filter.from : q.filter.to) = ms;
        } else if (key == "thread" || key == "thread_name") {
            // Every name contains the empty text, so an empty thread filter would match all
            // threads.
            if (value.empty()) {
                why = key + ": empty";
                return false;
            }
            (key == "thread" ? q.filter.contains : q.filter.names).push_back(value);
        } else if (key == "lines") {
            if (have_lines || (value != "0" && value != "1")) {
                why = have_lines ? "lines given more than once" : "lines: expected 0 or 1";
                return false;
            }
            have_lines = true;
            q.lines = value == "1";
        } else if (key == "base" || key == "test") {
            std::string& slot = key == "base" ? q.base : q.test;
            if (!slot.empty()) {
                why = key + " given more than once";
                return false;
            }
            slot = value;
        }
    }
    // Equal bounds pass: from=5 and to=5 is an empty range, as to is exclusive, while from=6 and
    // to=5 is an error.
    if (q.filter.from && q.filter.to && *q.filter.from > *q.filter.to) {
        why = "from is after to";
        return false;
    }
    return true;
}

// Takes the body without a line end and adds one, so callers must not add their own.
HttpResponse json(std::string body) {
    HttpResponse r;
    r.content_type = "application/json; charset=utf-8";
    r.body = std::move(body);
    r.body += '\n';
    return r;
}

// Pads to eight upper-case digits and cuts nothing: 0x1A2B gives "00001A2B", and a full 64-bit
// value gives 16 digits, which fit the buffer.
std::string hex_key(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
    return buf;
}

// Six significant digits without trailing zeros: 10.0 gives "10" and 0.1234567 gives "0.123457".
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// The map's order makes the output sorted by stack. The count comes after the last space of its
// line, so a stack may itself contain spaces.
std::string folded_body(const std::map<std::string, std::uint64_t>& stacks) {
    std::string out;
    for (const auto& [stack, n] : stacks) {
        out += stack;
        out += ' ';
        out += std::to_string(n);
        out += '\n';
    }
    return out;
}

// Sorts positions instead of the threads themselves, because samples and threads are matched by
// position.
std::string threads_json(const SampleIndex& index, const SampleFilter& filter) {
    std::vector<std::uint64_t> samples = index.thread_samples(filter);
    const auto& threads = index.threads();
    std::vector<std::size_t> order;
    // The mode decides which threads are listed, by their totals for the whole session; the time
    // range only changes the counts. A thread with no samples between from and to is therefore
    // still listed, with 0.
    for (std::size_t i = 0; i < threads.size(); ++i)
        if ((filter.wall ? threads[i].wall : threads[i].cpu) > 0) order.push_back(i);
    // Most samples first, then name, then key, so threads with equal counts and names keep a
    // stable order between requests.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (samples[a] != samples[b]) return samples[a] > samples[b];
        if (threads[a].name != threads[b].name) return threads[a].name < threads[b].name;
        return threads[a].key < threads[b].key;
    });
    std::string out = "[";
    for (std::size_t i : order) {
        // Only the opening bracket is there before the first element, so a longer text means a
        // comma is due.
        if (out.size() > 1) out += ',';
        out += "{\"name\":";
        append_json_string(out, threads[i].name);
        out += ",\"group\":";
        append_json_string(out, threads[i].group);
        // Written as a string, since readers that hold JSON numbers as doubles would round large
        // 64-bit keys.
        out += ",\"key\":\"" + hex_key(threads[i].key) + "\",\"jvm\":";
        out += threads[i].jvm ? "true" : "false";
        out += ",\"samples\":" + std::to_string(samples[i]) + "}";
    }
    return out + "]";
}

// Splits PATH at '/' and decodes each piece; false on a bad escape.
bool split_path(const std::string& path, std::vector<std::string>& parts) {
    // Starts after the leading slash: "/api/sessions/x" gives "api", "sessions", "x". Cutting
    // before decoding keeps an escaped slash inside its piece, where it cannot add a path level. A
    // trailing slash adds an empty last piece.
    std::size_t at = 1;
    for (;;) {
        std::size_t slash = path.find('/', at);
        std::string piece;
        if (!url_decode(std::string_view(path).substr(at, slash == std::string::npos ? std::string::npos : slash - at),
                        piece, false))
            return false;
        parts.push_back(std::move(piece));
        if (slash == std::string::npos) return true;
        at = slash + 1;
    }
}

}  // namespace

// The id is joined to paths and also put unescaped into a quoted header value by handle_api, so a
// wider character set must still leave out slashes, quotes and control characters. "." and ".."
// consist of allowed characters and have to be refused by name.
bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

// Reads nothing from disk; indexes are created by find(). is_live is called many times per
// request, once per cached index in each eviction pass.
SessionCatalog::SessionCatalog(std::string out_dir, std::function<bool(const std::string&)> is_live)
    : out_dir_(std::move(out_dir)), is_live_(std::move(is_live)) {}

// STATUS and WHY are set only when null is returned. The result is owned by the catalog: a later
// find() or forget() may destroy it.
SampleIndex* SessionCatalog::find(const std::string& id, int& status, std::string& why) {
    if (!valid_session_id(id)) {
        status = 400;
        why = "bad session id (letters, digits, '.', '_' and '-' only)";
        return nullptr;
    }
    // A session is a real folder (not a link) directly inside the output folder.
    std::string dir = out_dir_ + "/" + id;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::lstat((dir + "/stream.txt").c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        // The folder or its stream is gone, so both caches drop the id; otherwise list() could go
        // on showing the old summary.
        indexes_.erase(id);
        ended_.erase(id);
        status = 404;
        why = "no session " + id;
        return nullptr;
    }
    // Room first: the old indexes over the bound go before this one grows.
    drop_old_indexes(id);
    // Stays valid through the eviction below, which spares this id, and map references survive the
    // erasure of other entries.
    Entry& entry = indexes_[id];
    if (!entry.index) entry.index = std::make_unique<SampleIndex>(dir + "/stream.txt", dir + "/" + kArrivalsFile);
    entry.used = ++tick_;
    std::string error;
    // Asked once, so that the update and the choice of summary agree even if the session ends
    // meanwhile. The next find() then sees it as ended.
    bool is_live = live(id);
    // On failure the entry stays cached, and the next find() tries update() on the same index
    // again.
    if (!entry.index->update(is_live, error)) {
        status = 500;
        why = error;
        return nullptr;
    }
    SampleIndex* index = entry.index.get();
    // A live session has no summary, which is how list() recognises one after calling find().
    if (is_live) ended_.erase(id);
    else ended_[id] = Summary{index->first_ms(), session_json(id, *index, false)};
    drop_old_indexes(id);
    return index;
}

// Drops one index per pass, the least recently used, and counts again. With nine ended sessions
// beside KEEP, the first pass drops one and the second returns at eight if their bytes fit too. A
// single index above the byte limit is dropped even when it is alone.
void SessionCatalog::drop_old_indexes(const std::string& keep) {
    for (;;) {
        std::size_t ended = 0, bytes = 0;
        auto oldest = indexes_.end();
        for (auto it = indexes_.begin(); it != indexes_.end(); ++it) {
            // Neither counted nor dropped: KEEP is in use by the caller, and live sessions are
            // still growing.
            if (it->first == keep || live(it->first)) continue;
            ++ended;
            if (it->second.index) bytes += it->second.index->memory_bytes();
            if (oldest == indexes_.end() || it->second.used < oldest->second.used) oldest = it;
        }
        // With no candidate both totals are 0 and this returns, so erase() below never gets end().
        if (ended <= kKeptEnded && bytes <= kKeptEndedBytes) return;
        indexes_.erase(oldest);
    }
}

std::vector<std::string> SessionCatalog::list() {
    std::set<std::string> ids;
    // If the folder cannot be opened, ids stays empty: the summaries are cleared and the list is
    // empty.
    if (DIR* d = ::opendir(out_dir_.c_str())) {
        while (dirent* e = ::readdir(d))
            if (valid_session_id(e->d_name)) ids.emplace(e->d_name);
        ::closedir(d);
    }
    // Folders that went away leave nothing behind.
    for (auto it = ended_.begin(); it != ended_.end();) it = ids.count(it->first) ? std::next(it) : ended_.erase(it);
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (const std::string& id : ids) {
        auto it = ended_.find(id);
        // Only live sessions and those without a summary go through find(), which may read the
        // stream.
        if (it == ended_.end() || live(id)) {
            int status;
            std::string why;
            SampleIndex* index = find(id, status, why);
            // Leaves out names that are no session, such as a plain file in the output folder, and
            // sessions whose index cannot be updated.
            if (!index) continue;
            // find() may have added or erased the summary, so the iterator from before the call
            // cannot be used.
            it = ended_.find(id);
            if (it == ended_.end()) {  // live
                rows.emplace_back(index->first_ms(), session_json(id, *index, true));
                continue;
            }
        }
        rows.emplace_back(it->second.started, it->second.json);
    }
    // Newest first; the JSON starts with the id, which breaks ties.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> out;
    for (auto& row : rows) out.push_back(std::move(row.second));
    return out;
}

// Works before the header has been parsed: pid and description are then null and vm is an empty
// string.
std::string session_json(const std::string& id, const SampleIndex& index, bool live) {
    const Header* h = index.header();
    // Keep the id first, as list() sorts sessions with equal starts by this text.
    std::string out = "{\"id\":";
    append_json_string(out, id);
    out += ",\"pid\":" + (h ? std::to_string(h->pid) : std::string("null"));
    out += ",\"description\":";
    if (h && h->has_description) append_json_string(out, h->description);
    else out += "null";
    const StreamParser& p = index.parser();
    out += ",\"state\":";
    // Live wins over failed: a running session whose stream failed to parse still says "running",
    // with the reason in the error field.
    out += live ? "\"running\"" : p.failed() ? "\"failed\"" : "\"ended\"";
    out += ",\"units\":" + std::to_string(index.units());
    out += ",\"samples\":" + std::to_string(index.samples(false));
    out += ",\"wall_samples\":" + std::to_string(index.samples(true));
    out += ",\"threads\":" + std::to_string(index.threads().size());
    out += ",\"started\":" + std::to_string(index.first_ms());
    out += ",\"ended\":" + (live ? std::string("null") : std::to_string(index.last_ms()));
    out += ",\"first_unit\":" + std::to_string(index.first_unit_ms());
    out += ",\"last_unit\":" + std::to_string(index.last_unit_ms());
    out += ",\"interval_ms\":" + number(index.interval_ms());
    out += ",\"vm\":";
    append_json_string(out, h ? h->properties[3] + " " + h->properties[5] : std::string());
    out += ",\"error\":";
    if (p.failed()) append_json_string(out, "line " + std::to_string(p.error().line) + ": " + p.error().message);
    else out += "null";
    return out + "}";
}

// Keeps the order it is given, and no seconds give "[]". The line end is left to the callers.
std::string timeline_json(const std::vector<std::pair<std::int64_t, std::uint64_t>>& seconds) {
    std::string out = "[";
    for (const auto& [t, n] : seconds) {
        if (out.size() > 1) out += ',';
        out += "{\"t\":" + std::to_string(t) + ",\"samples\":" + std::to_string(n) + "}";
    }
    return out + "]";
}

HttpResponse handle_api(SessionCatalog& catalog, const HttpRequest& request) {
    std::vector<std::string> parts;
    // parts[0] is not compared below, so the caller decides which paths arrive here.
    if (!split_path(request.path, parts)) return http_text(400, "malformed escape in the path");
    Query q;
    std::string why;
    if (parts.size() == 2 && parts[1] == "sessions") {
        if (!parse_query(request, {}, q, why)) return http_text(400, why);
        std::string out = "[";
        for (const std::string& session : catalog.list()) {
            if (out.size() > 1) out += ',';
            out += session;
        }
        return json(out + "]");
    }
    if (parts.size() == 2 && parts[1] == "diff") {
        if (!parse_query(request, {"base", "test", "mode", "from", "to", "thread", "thread_name", "lines"}, q, why))
            return http_text(400, why);
        // parse_query accepts an empty value, so this catches both a missing and an empty id.
        if (q.base.empty() || q.test.empty()) return http_text(400, "diff needs base=ID and test=ID");
        int status;
        SampleIndex* base = catalog.find(q.base, status, why);
        if (!base) return http_text(status, "base: " + why);
        // Computed before the second find(), which may evict the base index and leave the pointer
        // dangling.
        auto base_stacks = base->folded(q.filter, q.lines, true);
        SampleIndex* test = catalog.find(q.test, status, why);
        if (!test) return http_text(status, "test: " + why);
        auto test_stacks = test->folded(q.filter, q.lines, true);
        // New entries start as 0 and 0, so a stack found on one side only still gets both columns:
        // 5 samples in base alone give "a;b 5 0".
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> both;
        for (const auto& [s, n] : base_stacks) both[s].first = n;
        for (const auto& [s, n] : test_stacks) both[s].second = n;
        std::string out;
        for (const auto& [s, n] : both) out += s + " " + std::to_string(n.first) + " " + std::to_string(n.second) + "\n";
        HttpResponse r;
        r.body = std::move(out);
        return r;
    }
    if (parts.size() < 3 || parts.size() > 4 || parts[1] != "sessions") return http_text(404, "no such API path");
    const std::string& id = parts[2];
    // Empty for "/api/sessions/ID" and also with a trailing slash, so both give the session
    // itself.
    const std::string what = parts.size() == 4 ? parts[3] : "";
    // Checked before find(), so a mistyped path does not load an index.
    if (what != "" && what != "folded" && what != "timeline" && what != "threads" && what != "profile.pb.gz")
        return http_text(404, "no such API path");
    int status;
    // Runs before the parameters are checked, so an unknown session gives 404 even when its
    // parameters are bad too.
    SampleIndex* index = catalog.find(id, status, why);
    if (!index) return http_text(status, why);
    if (what.empty()) {
        if (!parse_query(request, {}, q, why)) return http_text(400, why);
        return json(session_json(id, *index, catalog.live(id)));
    }
    if (what == "folded") {
        if (!parse_query(request, {"mode", "from", "to", "thread", "thread_name", "lines"}, q, why))
            return http_text(400, why);
        HttpResponse r;
        r.body = folded_body(index->folded(q.filter, q.lines, false));
        return r;
    }
    if (what == "timeline") {
        if (!parse_query(request, {"mode", "from", "to", "thread", "thread_name"}, q, why)) return http_text(400, why);
        return json(timeline_json(index->timeline(q.filter)));
    }
    if (what == "threads") {
        // Thread filters are refused here, as the answer lists the threads themselves.
        if (!parse_query(request, {"mode", "from", "to"}, q, why)) return http_text(400, why);
        return json(threads_json(*index, q.filter));
    }
    if (!parse_query(request, {"mode", "from", "to", "thread", "thread_name"}, q, why)) return http_text(400, why);
    HttpResponse r;
    // Writes straight into the response body; on failure that response is discarded for a plain
    // text one.
    if (!index->pprof(q.filter, r.body, why)) return http_text(500, why);
    r.content_type = "application/gzip";
    r.disposition = "attachment; filename=\"" + id + ".pb.gz\"";
    return r;
}

// The profile is built before anything is written, so a failure there leaves both files as they
// were. If only the second write fails, the new profile stays next to the previous timeline.
bool write_session_web_files(const std::string& dir, const SampleIndex& index, bool wall, std::string& error) {
    SampleFilter all;
    all.wall = wall;
    std::string pb;
    if (!index.pprof(all, pb, error)) return false;
    return write_file_atomic(dir + "/profile.pb.gz", pb, error) &&
           write_file_atomic(dir + "/timeline.json", timeline_json(index.timeline(all)) + "\n", error);
}

}  // namespace talmer
