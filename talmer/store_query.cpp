/*
 * Turns a filter into SQL, runs up to three queries against the store and rebuilds a profile from
 * the answers. query_fleet puts one WHERE text into all of them and decodes the binary bodies
 * through RowReader, whose reads have to follow the column order of the SELECT. Its result then
 * feeds fill_profile, which replays the counted rows as synthetic units, and fleet_session_info,
 * which describes them in words. The time helpers turn text into milliseconds since the epoch and
 * back.
 */
#include "talmer/store_query.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <unordered_map>

namespace talmer {

namespace {

// Reads ClickHouse's RowBinary output.
class RowReader {
public:
    explicit RowReader(std::string_view data) : data_(data) {}
    // Also true after a failed need(), which moves the position to the end, so a loop on done()
    // stops on bad input and ok() has to tell the two endings apart.
    bool done() const { return pos_ >= data_.size(); }
    bool ok() const { return ok_; }

    // Little-endian whatever the host's byte order: the loop starts at the last byte and shifts it
    // up. Bytes 01 02 and six zeros give 0x0201, 513.
    std::uint64_t u64() {
        if (!need(8)) return 0;
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
        pos_ += 8;
        return v;
    }
    std::int32_t i32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
        pos_ += 4;
        return static_cast<std::int32_t>(v);
    }
    // LEB128: seven bits per byte, lowest group first, the top bit meaning that more follow. AC 02
    // gives 0x2C + (2 << 7) = 300.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (!need(1)) return 0;
            auto b = static_cast<unsigned char>(data_[pos_++]);
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        ok_ = false;
        return 0;
    }
    // The view points into the body, so callers copy it before that string takes the next answer.
    // After a failed varint() the length is 0, but need() still refuses because ok_ is already
    // false.
    std::string_view str() {
        std::uint64_t n = varint();
        if (!need(n)) return {};
        std::string_view s = data_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    // query_fleet sizes a vector by this count, so it is bounded before memory is asked for: with
    // 10 bytes left, a count of 11 fails and gives 0.
    std::size_t array_size() {
        std::uint64_t n = varint();
        // Each element takes at least a byte: a larger count is garbage.
        if (n > data_.size() - std::min(pos_, data_.size())) {
            ok_ = false;
            return 0;
        }
        return static_cast<std::size_t>(n);
    }

private:
    // Failure is sticky: once ok_ is false the later reads give zeros or empty text, so a caller
    // can read a whole row and test ok() once. Comparing N with the bytes left, rather than adding
    // it to pos_, keeps a huge length from wrapping around.
    bool need(std::uint64_t n) {
        if (!ok_ || n > data_.size() - pos_) {
            ok_ = false;
            pos_ = data_.size();
            return false;
        }
        return true;
    }
    std::string_view data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Days from 1970-01-01 to Y-M-D (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years start in March here, so January and February belong to the year before and a leap day
    // comes last.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days before the month, counted from March 1, plus the day: for April the first part is (153
    // + 2) / 5 = 31. The -3 works in unsigned arithmetic because the sum wraps back to m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 days make 400 years, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. That date has era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool take_number(std::string_view& s, std::size_t digits, unsigned& out) {
    if (s.size() < digits) return false;
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    s.remove_prefix(digits);
    return true;
}

}  // namespace

// The place of '-' picks the form: in front it is an age, absent it is epoch seconds, elsewhere a
// date. OUT_MS is written on success alone.
bool parse_store_time(std::string_view text, std::uint64_t now_ms, std::uint64_t& out_ms) {
    if (text.empty()) return false;
    if (text[0] == '-' && text.size() >= 3) {
        std::uint64_t n = 0;
        auto r = std::from_chars(text.data() + 1, text.data() + text.size() - 1, n);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() - 1) return false;
        std::uint64_t unit;
        switch (text.back()) {
        case 's': unit = 1000; break;
        case 'm': unit = 60 * 1000; break;
        case 'h': unit = 3600 * 1000; break;
        case 'd': unit = 86400 * 1000; break;
        default: return false;
        }
        // Refuses an age that reaches back before the epoch, and by dividing avoids overflow in n
        // * unit. With now_ms 100000, "-1m" gives 40000 while "-2m" fails, as 100000 / 60000 is 1.
        if (n > now_ms / unit) return false;
        out_ms = now_ms - n * unit;
        return true;
    }
    if (text.find('-') == std::string_view::npos) {
        std::uint64_t seconds = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (r.ec != std::errc() || r.ptr != text.data() + text.size() || seconds > UINT64_MAX / 1000) return false;
        out_ms = seconds * 1000;
        return true;
    }
    std::string_view s = text;
    unsigned y, mo, d, h = 0, mi = 0, sec = 0;
    if (!take_number(s, 4, y) || s.empty() || s[0] != '-') return false;
    s.remove_prefix(1);
    if (!take_number(s, 2, mo) || s.empty() || s[0] != '-') return false;
    s.remove_prefix(1);
    if (!take_number(s, 2, d)) return false;
    if (!s.empty()) {
        if (s[0] != 'T' && s[0] != ' ') return false;
        s.remove_prefix(1);
        if (!take_number(s, 2, h) || s.empty() || s[0] != ':') return false;
        s.remove_prefix(1);
        if (!take_number(s, 2, mi)) return false;
        if (!s.empty() && s[0] == ':') {
            s.remove_prefix(1);
            if (!take_number(s, 2, sec)) return false;
        }
        if (s == "Z") s.remove_prefix(1);
    }
    // Text left over fails here. Years before 1970 are refused so that the day count below is not
    // negative when it is cast to unsigned.
    if (!s.empty() || y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
    std::int64_t days = days_from_civil(y, mo, d);
    out_ms = static_cast<std::uint64_t>(((days * 24 + h) * 60 + mi) * 60 + sec) * 1000;
    return true;
}

std::string format_store_time(std::uint64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03u UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(ms % 1000));
    return buf;
}

// query_fleet uses the result in all three queries so that they select by the same conditions. The
// description is free text and goes through sql_string, while the other values are numbers.
std::string store_where(const StoreFilter& f) {
    std::vector<std::string> terms;
    if (f.description) terms.push_back("description = " + sql_string(*f.description));
    if (f.pid) terms.push_back("pid = " + std::to_string(*f.pid));
    if (f.from_ms) {
        terms.push_back("time_ms >= " + std::to_string(*f.from_ms));
        terms.push_back("date >= toDate(toDateTime(" + std::to_string(*f.from_ms / 1000) + "))");
    }
    if (f.to_ms) {
        terms.push_back("time_ms < " + std::to_string(*f.to_ms));
        // The comparison is <= although to_ms is exclusive: samples from earlier on that last day
        // still match.
        terms.push_back("date <= toDate(toDateTime(" + std::to_string(*f.to_ms / 1000) + "))");
    }
    if (!f.wall) terms.push_back("runnable = 1");
    if (terms.empty()) return "1";
    std::string out;
    for (const std::string& t : terms) out += (out.empty() ? "" : " AND ") + t;
    return out;
}

bool query_fleet(StoreClient& client, const std::string& database, const StoreFilter& filter, FleetResult& out,
                 std::string& error, const std::function<void(const std::string&)>& progress) {
    out = FleetResult{};
    const std::string db = "`" + database + "`.";
    const std::string where = store_where(filter);
    std::string body;

    // uniqExact(host, pid) counts pairs, so pid 7 on two hosts is two VMs. RowBinary carries no
    // column names, so the seven reads below rely on this order.
    if (!client.execute("SELECT count(), uniqExact(session), uniqExact(host, pid), uniqExact(description), "
                        "uniqExact(host), min(time_ms), max(time_ms) FROM " + db + "samples WHERE " + where +
                            " FORMAT RowBinary",
                        {}, body, error))
        return false;
    {
        RowReader r(body);
        out.samples = r.u64();
        out.sessions = r.u64();
        out.vms = r.u64();
        out.descriptions = r.u64();
        out.collectors = r.u64();
        out.first_ms = r.u64();
        out.last_ms = r.u64();
        if (!r.ok()) {
            error = "unexpected answer from ClickHouse to the count query";
            return false;
        }
    }
    // No match is a success with an empty result, and the other two queries are not sent.
    if (out.samples == 0) return true;
    if (progress)
        progress(std::to_string(out.samples) + " samples of " + std::to_string(out.vms) +
                 " VMs match; aggregating them in ClickHouse");

    // The aggregation: one row per (thread, stack), in a fixed order so the
    // same query numbers threads and methods the same way every time.
    if (!client.execute("SELECT thread, stack, count() FROM " + db + "samples WHERE " + where +
                            " GROUP BY thread, stack ORDER BY thread, stack FORMAT RowBinary",
                        {}, body, error))
        return false;
    // Stack ids parallel to out.stacks: both vectors grow together, so index i means the same row
    // in each.
    std::vector<std::uint64_t> stack_of;
    {
        RowReader r(body);
        while (!r.done()) {
            FleetStack s;
            s.thread = std::string(r.str());
            std::uint64_t stack = r.u64();
            s.count = r.u64();
            if (!r.ok()) break;
            stack_of.push_back(stack);
            out.stacks.push_back(std::move(s));
        }
        if (!r.ok()) {
            error = "unexpected answer from ClickHouse to the aggregation";
            return false;
        }
    }

    // Each stack's frames once. GLOBAL IN: on a cluster the set of stacks is
    // made once and sent to every shard.
    if (!client.execute("SELECT stack, any(classes), any(methods), any(signatures), any(files), any(lines) FROM " +
                            db + "stacks WHERE stack GLOBAL IN (SELECT stack FROM " + db + "samples WHERE " +
                            where + ") GROUP BY stack FORMAT RowBinary",
                        {}, body, error))
        return false;
    std::unordered_map<std::uint64_t, std::vector<StoreFrame>> frames;
    {
        RowReader r(body);
        while (!r.done()) {
            std::uint64_t stack = r.u64();
            // The first array's length sets the frame count and the other four have to match it. A
            // mismatch can leave the reader ok with bytes unread, which is why the check after the
            // loop also looks at done().
            std::vector<StoreFrame> f(r.array_size());
            for (auto& x : f) x.class_name = std::string(r.str());
            if (r.array_size() != f.size()) break;
            for (auto& x : f) x.method = std::string(r.str());
            if (r.array_size() != f.size()) break;
            for (auto& x : f) x.signature = std::string(r.str());
            if (r.array_size() != f.size()) break;
            for (auto& x : f) x.file = std::string(r.str());
            if (r.array_size() != f.size()) break;
            for (auto& x : f) x.line = r.i32();
            if (!r.ok()) break;
            frames.emplace(stack, std::move(f));
        }
        if (!r.ok() || !r.done()) {
            error = "unexpected answer from ClickHouse to the stacks query";
            return false;
        }
    }
    // Frames are copied, not moved, since several threads can share one stack. A stack without a
    // row keeps its empty frames, and its samples are counted as unknown.
    for (std::size_t i = 0; i < out.stacks.size(); ++i) {
        auto it = frames.find(stack_of[i]);
        if (it != frames.end())
            out.stacks[i].frames = it->second;
        else
            out.unknown_stack_samples += out.stacks[i].count;
    }
    return true;
}

SessionInfo fleet_session_info(const StoreFilter& filter, const std::string& mode, const FleetResult& result) {
    SessionInfo info;
    info.name = "fleet";
    if (filter.description) info.name += " description=" + *filter.description;
    if (filter.pid) info.name += " pid=" + std::to_string(*filter.pid);
    if (filter.from_ms) info.name += " from=" + format_store_time(*filter.from_ms);
    if (filter.to_ms) info.name += " to=" + format_store_time(*filter.to_ms);
    info.name += " mode=" + mode;
    info.status = std::to_string(result.samples) + " samples of " + std::to_string(result.vms) + " VMs (" +
                  std::to_string(result.sessions) + " sessions, " + std::to_string(result.descriptions) +
                  " descriptions) from " + std::to_string(result.collectors) + " collector hosts";
    // Without samples both times are still 0 and would read as 1970.
    if (result.samples > 0)
        info.status += ", " + format_store_time(result.first_ms) + " to " + format_store_time(result.last_ms);
    if (result.unknown_stack_samples > 0)
        info.status += "; " + std::to_string(result.unknown_stack_samples) + " samples whose stack was not stored";
    return info;
}

void fill_profile(const FleetResult& result, Profile& profile) {
    // Each row becomes units of one thread block per sample, with made-up
    // but stable method and class ids, so the profile interns as usual.
    std::unordered_map<std::string, std::uint64_t> method_ids;  // class, method and signature, \x01 between
    std::unordered_map<std::string, std::uint64_t> class_ids;
    std::unordered_map<std::string, std::uint64_t> thread_keys;
    std::string key;
    // Stands in as the one frame of a row without frames, so its samples still reach the profile.
    static const StoreFrame kUnknown{"(stack not stored)", "", "", "", 0};

    Unit unit;
    // Caps a unit's thread vector: a count of 10000 goes out as 4096, 4096 and 1808 blocks.
    constexpr std::uint64_t kBlocksPerUnit = 4096;
    for (const FleetStack& s : result.stacks) {
        std::vector<const StoreFrame*> frames;
        if (s.frames.empty()) {
            frames.push_back(&kUnknown);
        } else {
            for (const StoreFrame& f : s.frames) frames.push_back(&f);
        }
        unit.frames.clear();
        unit.methods.clear();
        unit.classes.clear();
        // Distinct methods and classes of the stack, in ascending id order.
        std::map<std::uint64_t, std::pair<const StoreFrame*, std::uint64_t>> methods;  // id -> frame, class id
        std::vector<std::uint64_t> frame_method(frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const StoreFrame& f = *frames[i];
            auto c = class_ids.emplace(f.class_name, class_ids.size() + 1).first->second;
            // The separator keeps "ab" + "c" apart from "a" + "bc".
            key.assign(f.class_name).append(1, '\x01').append(f.method).append(1, '\x01').append(f.signature);
            auto m = method_ids.emplace(key, method_ids.size() + 1).first->second;
            // A recursive method appears in several frames but enters once, with its first frame.
            methods.emplace(m, std::make_pair(&f, c));
            frame_method[i] = m;
        }
        std::map<std::uint64_t, const StoreFrame*> classes;
        for (const auto& [id, fc] : methods) classes.emplace(fc.second, fc.first);
        // Views refer to each other by position, so classes are placed before methods and methods
        // before frames.
        std::map<std::uint64_t, std::uint32_t> class_index, method_index;
        for (const auto& [id, f] : classes) {
            class_index[id] = static_cast<std::uint32_t>(unit.classes.size());
            unit.classes.push_back(ClassView{id, f->class_name, f->file.empty() ? std::string_view("unknown")
                                                                              : std::string_view(f->file)});
        }
        for (const auto& [id, fc] : methods) {
            method_index[id] = static_cast<std::uint32_t>(unit.methods.size());
            unit.methods.push_back(
                MethodView{fc.second, id, fc.first->method, fc.first->signature, class_index[fc.second]});
        }
        // The VM lists the innermost frame first.
        for (std::size_t i = frames.size(); i-- > 0;)
            unit.frames.push_back(FrameView{frame_method[i], frames[i]->line, method_index[frame_method[i]]});

        std::uint64_t key = thread_keys.emplace(s.thread, thread_keys.size() + 1).first->second;
        // The aggregation keeps just the thread's name, so group, parent, sequence and status are
        // fixed values. The blocks all start at frame 0 and share one frame list.
        ThreadView t{key, s.thread, "main", "system", 1, kStatusRunnable,
                     static_cast<std::int32_t>(unit.frames.size()), 0, unit.frames.size()};
        for (std::uint64_t left = s.count; left > 0;) {
            std::uint64_t n = std::min(left, kBlocksPerUnit);
            unit.threads.assign(n, t);
            profile.add_unit(unit);
            left -= n;
        }
    }
}

}  // namespace talmer
