/*
 * Turns the sample trees of a Profile into a gzip-compressed pprof profile, writing the protobuf
 * wire format by hand. pprof_gz walks each thread's tree and asks PprofBuilder for function and
 * location ids, then hands it one stack per node that has samples of its own. The builder keeps
 * encoded samples, locations and functions in separate buffers and refers to text by its index in
 * a string table. encode() joins these buffers and adds the table, so it has to come after the
 * last addition. gzip_compress then deflates the result in pieces side by side and joins them into
 * one gzip member.
 */
#include "talmer/pprof.h"

#include <zlib.h>

#include <algorithm>
#include <thread>

#include "talmer/side_by_side.h"

namespace talmer {

namespace {

// Field numbers of profile.proto.
enum : std::uint32_t {
    // Numbers are unique only within one message, which the prefix names: 2 is the samples of a
    // Profile but the unit of a ValueType.
    kProfileSampleType = 1,
    kProfileSample = 2,
    kProfileLocation = 4,
    kProfileFunction = 5,
    kProfileStringTable = 6,
    kProfileTimeNanos = 9,
    kProfileDurationNanos = 10,
    kProfilePeriodType = 11,
    kProfilePeriod = 12,
    kProfileComment = 13,
    kProfileDefaultSampleType = 14,
    kValueTypeType = 1,
    kValueTypeUnit = 2,
    kSampleLocationId = 1,
    kSampleValue = 2,
    kSampleLabel = 3,
    kLabelKey = 1,
    kLabelStr = 2,
    kLocationId = 1,
    kLocationLine = 4,
    kLineFunctionId = 1,
    kLineLine = 2,
    kFunctionId = 1,
    kFunctionName = 2,
    kFunctionSystemName = 3,
    kFunctionFilename = 4,
};

// Wire types: kBytes is the length-delimited one, used here for strings, nested messages and
// packed numbers.
constexpr std::uint32_t kVarint = 0, kBytes = 2;

void put_varint(std::string& out, std::uint64_t v) {
    // Seven bits go out at a time, lowest first, and the high bit says that more follow: 300
    // becomes AC 02. Zero still takes one byte.
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Must agree with put_varint byte for byte, since lengths are written before their content: 127
// takes 1 byte, 128 takes 2.
std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Fields up to 15 give a one-byte tag (field 4 with wire type 2 is 0x22). The size sums below
// count 1 per tag and rely on this.
void put_tag(std::string& out, std::uint32_t field, std::uint32_t wire) { put_varint(out, (field << 3) | wire); }

// int64 fields are varints of the two's complement value.
void put_int(std::string& out, std::uint32_t field, std::int64_t v) {
    if (v == 0) return;  // proto3: zero is the default and is not written
    put_tag(out, field, kVarint);
    // A negative value has its top bit set and so takes ten bytes.
    put_varint(out, static_cast<std::uint64_t>(v));
}

// Unlike put_int, this writes empty content too. The string table needs that, since its entries
// are found by position.
void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_tag(out, field, kBytes);
    put_varint(out, bytes.size());
    out.append(bytes.data(), bytes.size());
}

std::string value_type(std::int64_t type, std::int64_t unit) {
    std::string m;
    put_int(m, kValueTypeType, type);
    put_int(m, kValueTypeUnit, unit);
    return m;
}

}  // namespace

PprofBuilder::PprofBuilder() {
    // This must be the first string added; the names below then get 1 to 5 in order. They are
    // added here because encode() is const and cannot add any.
    str("");  // index 0 is the empty string
    samples_str_ = str("samples");
    count_str_ = str("count");
    thread_str_ = str("thread");
    wall_str_ = str("wall");
    nanoseconds_str_ = str("nanoseconds");
}

std::int64_t PprofBuilder::str(std::string_view s) {
    // The id is the table's size before the push, hence the position the new string takes.
    auto [it, fresh] = string_ids_.try_emplace(std::string(s), static_cast<std::int64_t>(strings_.size()));
    if (fresh) strings_.emplace_back(s);
    return it->second;
}

std::uint64_t PprofBuilder::function(std::string_view name, std::string_view file) {
    key_.assign(name);
    // The separator keeps the pairs "ab", "c" and "a", "bc" from sharing a key.
    key_ += '\0';
    key_.append(file.data(), file.size());
    auto [it, fresh] = function_ids_.try_emplace(key_, next_function_);
    if (!fresh) return it->second;
    std::string m;
    put_int(m, kFunctionId, static_cast<std::int64_t>(next_function_));
    std::int64_t n = str(name);
    put_int(m, kFunctionName, n);
    put_int(m, kFunctionSystemName, n);
    put_int(m, kFunctionFilename, str(file));
    put_bytes(functions_, kProfileFunction, m);
    return next_function_++;
}

std::uint64_t PprofBuilder::location(std::uint64_t function, std::int64_t line) {
    if (line < 0) line = 0;
    std::uint64_t key = (function << 32) ^ static_cast<std::uint64_t>(line);
    bool fresh;
    std::uint32_t id = location_ids_.find_or_insert(key, static_cast<std::uint32_t>(next_location_), fresh);
    if (!fresh) return id;
    // Written straight into the locations field, sizes first (zeros are
    // not written, as put_int does).
    auto field_size = [](std::uint64_t v) { return v == 0 ? 0 : 1 + varint_size(v); };
    const std::size_t line_size = field_size(function) + field_size(static_cast<std::uint64_t>(line));
    const std::size_t size = field_size(next_location_) + 1 + varint_size(line_size) + line_size;
    put_tag(locations_, kProfileLocation, kBytes);
    put_varint(locations_, size);
    put_int(locations_, kLocationId, static_cast<std::int64_t>(next_location_));
    put_tag(locations_, kLocationLine, kBytes);
    put_varint(locations_, line_size);
    put_int(locations_, kLineFunctionId, static_cast<std::int64_t>(function));
    put_int(locations_, kLineLine, line);
    return next_location_++;
}

void PprofBuilder::add_sample(const std::vector<std::uint64_t>& locations, std::string_view thread,
                              std::int64_t count) {
    // Consecutive samples mostly share a thread: its name is looked up once.
    if (!has_last_thread_ || thread != last_thread_) {
        last_thread_.assign(thread);
        last_thread_id_ = str(thread);
        has_last_thread_ = true;
    }
    // Written straight into the samples field: the sizes go first, so no
    // piece needs a buffer of its own.
    std::size_t ids = 0;
    for (std::uint64_t id : locations) ids += varint_size(id);
    const std::uint64_t value = static_cast<std::uint64_t>(count);
    // An index of 0 counts as nothing, because put_int will not write it.
    std::size_t label = (thread_str_ ? 1 + varint_size(static_cast<std::uint64_t>(thread_str_)) : 0) +
                        (last_thread_id_ ? 1 + varint_size(static_cast<std::uint64_t>(last_thread_id_)) : 0);
    // Each of the three parts is a tag, a length and its content. Locations 5 and 300, count 1 and
    // string indexes 3 and 7 give ids 3 and label 4, so 5 + 3 + 6 = 14.
    std::size_t size = 1 + varint_size(ids) + ids + 1 + varint_size(varint_size(value)) + varint_size(value) + 1 +
                       varint_size(label) + label;
    put_tag(samples_, kProfileSample, kBytes);
    put_varint(samples_, size);
    put_tag(samples_, kSampleLocationId, kBytes);  // packed
    put_varint(samples_, ids);
    for (std::uint64_t id : locations) put_varint(samples_, id);
    // Values are a packed list as well, here with a single entry to match the one sample type that
    // encode() declares.
    put_tag(samples_, kSampleValue, kBytes);
    put_varint(samples_, varint_size(value));
    put_varint(samples_, value);
    put_tag(samples_, kSampleLabel, kBytes);
    put_varint(samples_, label);
    put_int(samples_, kLabelKey, thread_str_);
    put_int(samples_, kLabelStr, last_thread_id_);
}

void PprofBuilder::add_comment(std::string_view text) { comments_.push_back(str(text)); }

void PprofBuilder::set_time(std::int64_t start_nanos, std::int64_t duration_nanos, std::int64_t period_nanos) {
    start_nanos_ = start_nanos;
    duration_nanos_ = duration_nanos;
    period_nanos_ = period_nanos;
}

std::string PprofBuilder::encode() const {
    std::string out;
    put_bytes(out, kProfileSampleType, value_type(samples_str_, count_str_));
    // These buffers already hold tagged, length-prefixed fields, so appending them is enough.
    out += samples_;
    out += locations_;
    out += functions_;
    for (const std::string& s : strings_) put_bytes(out, kProfileStringTable, s);
    put_int(out, kProfileTimeNanos, start_nanos_);
    put_int(out, kProfileDurationNanos, duration_nanos_);
    // Without a positive period its type is left out as well.
    if (period_nanos_ > 0) {
        put_bytes(out, kProfilePeriodType, value_type(wall_str_, nanoseconds_str_));
        put_int(out, kProfilePeriod, period_nanos_);
    }
    for (std::int64_t c : comments_) put_int(out, kProfileComment, c);
    put_int(out, kProfileDefaultSampleType, samples_str_);
    return out;
}

namespace {

constexpr int kGzipLevel = Z_BEST_SPEED;
constexpr std::size_t kWindow = 32768;  // deflate's window: what a piece is primed with

// Raw deflate of PIECE, primed with DICTIONARY (the bytes before it); LAST
// ends the stream, any other piece ends on a byte boundary so that the next
// piece's output follows it directly.
bool deflate_piece(std::string_view piece, std::string_view dictionary, bool last, std::string& out) {
    z_stream z{};
    // Negative window bits select raw deflate without a zlib header or trailer, because
    // gzip_compress writes the wrapping itself.
    if (deflateInit2(&z, kGzipLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // Priming lets a piece refer back to bytes of the one before it, which a reader has already
    // unpacked by then.
    bool ok = dictionary.empty() ||
              deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                   static_cast<uInt>(dictionary.size())) == Z_OK;
    // The extra 64 bytes leave room for the empty block that a sync flush appends.
    out.resize(deflateBound(&z, static_cast<uLong>(piece.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = ok ? deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
    // A flush that fills the buffer may be incomplete, so a piece other than the last counts as
    // done only with output space left over.
    ok = ok && (last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    out.resize(z.total_out);
    // Also needed after a failure. The result is ignored, since zlib reports an error for a stream
    // that was flushed but not finished.
    deflateEnd(&z);
    return ok;
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

bool gzip_compress(std::string_view data, std::string& out, std::string& error) {
    // The limit keeps piece sizes within zlib's uInt and the total within gzip's 32-bit length
    // field.
    if (data.size() > UINT32_MAX / 2) {
        error = "gzip: the profile is too large";
        return false;
    }
    // Pieces of at least 1 MiB, one per thread, at most 8 threads.
    constexpr std::size_t kMinPiece = 1 << 20;
    // hardware_concurrency() may return 0, which the clamp raises to 1. With 8 cores, 3.5 MiB
    // gives 3 threads and half a MiB gives 1.
    const std::size_t threads =
        std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), 8), 1,
                                std::max<std::size_t>(1, data.size() / kMinPiece));
    const std::size_t piece = (data.size() + threads - 1) / threads;
    // Empty data makes piece 0, so the division is skipped and one empty piece still produces a
    // valid stream.
    const std::size_t count = data.empty() ? 1 : (data.size() + piece - 1) / piece;
    std::vector<std::string> parts(count);
    std::vector<uLong> crcs(count);
    // char rather than bool: vector<bool> packs its elements into shared words, which threads
    // could not write independently.
    std::vector<char> ok(count, 0);
    auto work = [&](std::size_t i) {
        const std::size_t begin = std::min(i * piece, data.size());
        const std::size_t end = std::min(begin + piece, data.size());
        // Up to 32768 bytes before the piece; the first piece has none.
        const std::size_t primed = begin - std::min(begin, kWindow);
        std::string_view in = data.substr(begin, end - begin);
        crcs[i] = crc32(0L, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
        ok[i] = deflate_piece(in, data.substr(primed, begin - primed), i + 1 == count, parts[i]);
    };
    std::vector<std::function<void()>> pieces;
    for (std::size_t i = 0; i < count; ++i) pieces.emplace_back([&work, i] { work(i); });
    // The results are read right after this call, so it must not return before the pieces are
    // done.
    run_side_by_side(pieces);
    for (char good : ok)
        if (!good) {
            error = "gzip: zlib could not compress the profile";
            return false;
        }
    // The gzip member: header, the pieces' deflate streams in order, the
    // CRC-32 of all the data and its length.
    uLong crc = crcs[0];
    // 10 bytes of header and 8 of trailer.
    std::size_t size = 18;
    for (std::size_t i = 0; i < count; ++i) {
        size += parts[i].size();
        if (i > 0) {
            const std::size_t begin = std::min(i * piece, data.size());
            const std::size_t end = std::min(begin + piece, data.size());
            // Combining needs the length of the piece being appended, and the pieces must be taken
            // in order.
            crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(end - begin));
        }
    }
    out.clear();
    out.reserve(size);
    // The length is given because the literal contains zero bytes, which would otherwise end it
    // early.
    out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);  // deflate, no flags or time, Unix
    for (const std::string& part : parts) out += part;
    put_le32(out, static_cast<std::uint32_t>(crc));
    put_le32(out, static_cast<std::uint32_t>(data.size()));
    return true;
}

std::string pprof_gz(const Profile& p, const std::string& mode, std::string& error) {
    PprofBuilder builder;
    // Caches the location of each frame; 0 means none yet, so the builder must not hand out 0 as
    // an id.
    std::vector<std::uint64_t> location_of_frame(p.frames().size(), 0);
    std::vector<std::uint64_t> locations;
    // One sample per leaf of each thread's tree.
    for (const ThreadInfo& t : p.threads()) {
        if (t.samples == 0) continue;
        // An explicit stack instead of recursion, so deep trees cannot exhaust the call stack.
        std::vector<std::uint32_t> todo{t.root};
        while (!todo.empty()) {
            std::uint32_t n = todo.back();
            todo.pop_back();
            const Node& node = p.nodes()[n];
            // Children are queued before the check below, so a node without samples of its own
            // still leads to them.
            for (std::uint32_t c = node.first_child; c != Node::kNone; c = p.nodes()[c].next_sibling) todo.push_back(c);
            // Inner nodes count too: if A has 2 of its own and its child B has 3, the output has
            // stack A with 2 and stack B, A with 3.
            if (node.self == 0 || node.frame == Node::kNone) continue;
            locations.clear();
            // Climbs to the root, which has no frame, and so lists the leaf first, as pprof
            // expects.
            for (std::uint32_t m = n; p.nodes()[m].frame != Node::kNone; m = p.nodes()[m].parent) {
                std::uint32_t f = p.nodes()[m].frame;
                if (location_of_frame[f] == 0) {
                    const FrameInfo& frame = p.frames()[f];
                    const MethodInfo& method = p.methods()[frame.method];
                    // Without the lines option the line is passed as 0, so frames of one method
                    // that differ only by line share a location.
                    location_of_frame[f] = builder.location(builder.function(method.name, method.file),
                                                            p.options().lines ? frame.line : 0);
                }
                locations.push_back(location_of_frame[f]);
            }
            builder.add_sample(locations, t.name, static_cast<std::int64_t>(node.self));
        }
    }
    builder.add_comment("talmer, mode " + mode);
    std::string out;
    // A failure returns an empty string, with the reason in error.
    if (!gzip_compress(builder.encode(), out, error)) return {};
    return out;
}

}  // namespace talmer
