// Aggregation and the report files: exact collapsed stacks under each option,
// speedscope structure, the summary's counts, the flame graph page's data
// block under hostile names, and session folder names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stream_text.h"
#include "talmer/profile.h"
#include "talmer/report.h"
#include "talmer/stream_parser.h"

using namespace talmer;
using namespace talmer_test;

namespace {

// The example unit (main runnable, Thread-0 not), then a unit in which
// Thread-0 runs with the interrupted bit set, an idle runnable thread has no
// frames and a waiting thread sits in Worker.run.
std::string known_stream() {
    std::string second = message(
        {{"007A1C30", "main", "main", "system", "1", 1, {"00AE4F30 28", "00AE5B04 8"}},
         {"007A9E80", "Thread-0", "main", "system", "5", 0x8001, {"00AE4F30 31", "00AE4F18 12"}},
         {"007B0000", "idle", "main", "system", "6", 0x4001, {}},
         {"007C0000", "waiter", "main", "system", "7", 4, {"00AE4F18 5"}}},
        {"00AE2000 00AE4F18 run ()V", "00AE2000 00AE4F30 compute (I)I", "00AE3A00 00AE5B04 main ([Ljava/lang/String;)V"},
        {"00AE2000 Worker Worker.java", "00AE3A00 Main unknown"});
    return kExampleHeader + kExampleMessage + kExampleHeader + second + "/*done*/";
}

struct Parsed {
    Profile profile;
    Header header;
    bool ok;
};

Parsed parse(const std::string& stream, ProfileOptions options = {}) {
    Parsed out{Profile(options), {}, false};
    StreamParser parser([&](const Unit& u) { out.profile.add_unit(u); });
    parser.feed(stream.data(), stream.size());
    parser.finish();
    EXPECT_NE(parser.state(), StreamState::Failed) << parser.error().message;
    out.ok = parser.state() != StreamState::Failed;
    if (parser.header()) out.header = *parser.header();
    return out;
}

SessionInfo info_for(const Parsed& p, const std::string& name = "2144-MyDescription-20261222T031500Z") {
    SessionInfo info;
    info.name = name;
    info.header = &p.header;
    info.status = "ended with the end marker";
    return info;
}

TEST(Folded, ExactOutputForEachOption) {
    struct Case {
        const char* name;
        ProfileOptions options;
        std::string folded;
        std::uint64_t samples;
    };
    const std::vector<Case> cases = {
        {"runnable threads",
         {false, false},
         "Main.main;Worker.compute 2\n"
         "Worker.run;Worker.compute 1\n",
         3},
        {"with lines",
         {false, true},
         "Main.main:8;Worker.compute:27 1\n"
         "Main.main:8;Worker.compute:28 1\n"
         "Worker.run:12;Worker.compute:31 1\n",
         3},
        {"all threads",
         {true, false},
         "Main.main;Worker.compute 2\n"
         "Worker.run 1\n"
         "Worker.run;Worker.compute 2\n",
         5},
        {"all threads with lines",
         {true, true},
         "Main.main:8;Worker.compute:27 1\n"
         "Main.main:8;Worker.compute:28 1\n"
         "Worker.run:12;Worker.compute:31 2\n"
         "Worker.run:5 1\n",
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(known_stream(), c.options);
        EXPECT_EQ(folded_text(p.profile), c.folded);
        EXPECT_EQ(p.profile.samples(), c.samples);
        EXPECT_EQ(p.profile.units(), 2u);
    }
}

TEST(Folded, StacksMergeByNameAcrossThreadsAndMethodIds) {
    // Two ids of one overloaded method and two threads with the same stack
    // give one line; class names keep their '/' and '.'.
    std::string stream =
        kExampleHeader +
        message({{"00000001", "a", "g", "p", "1", 1, {"00000101 1", "00000200 2"}},
                 {"00000002", "b", "g", "p", "2", 1, {"00000102 3", "00000200 4"}}},
                {"00000010 00000101 put (I)V", "00000010 00000102 put (J)V", "00000020 00000200 main ()V"},
                {"00000010 java/util/Map$Entry Map.java", "00000020 a.b.Main Main.java"});
    Parsed p = parse(stream);
    EXPECT_EQ(folded_text(p.profile), "a.b.Main.main;java/util/Map$Entry.put 2\n");
}

// The collapsed stacks as the plain way makes them: every thread's every
// line as text, sorted as strings, equal texts summed.
std::string plain_folded(const Profile& p) {
    std::map<std::string, std::uint64_t> lines;
    const std::vector<Node>& nodes = p.nodes();
    for (const ThreadInfo& t : p.threads()) {
        if (t.samples == 0) continue;
        std::vector<std::pair<std::uint32_t, std::string>> stack{{t.root, std::string()}};
        while (!stack.empty()) {
            auto [n, path] = stack.back();
            stack.pop_back();
            if (nodes[n].self > 0) lines[path] += nodes[n].self;
            for (std::uint32_t c = nodes[n].first_child; c != Node::kNone; c = nodes[c].next_sibling) {
                const std::string& name = p.frames()[nodes[c].frame].name;
                stack.emplace_back(c, path.empty() ? name : path + ";" + name);
            }
        }
    }
    std::string out;
    for (const auto& [text, count] : lines) out += text + " " + std::to_string(count) + "\n";
    return out;
}

// Names that start other names, and characters that sort before and after
// the ';' between frames ('$', '.', '0', ':' before; 'b' after): the
// collapsed stacks keep the order of their whole texts, lines of a name
// next to the lines below it included.
TEST(Folded, OrderIsThatOfTheWholeTextsWhereNamesStartOtherNames) {
    const std::vector<std::string> class_names = {"A", "A$1", "A.b", "Ab"};
    const std::vector<std::string> method_names = {"run", "run$1", "ru", "run0", "runb"};
    const std::vector<int> line_numbers = {1, 12, 2, 5};
    auto id = [](unsigned v) {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08X", v);
        return std::string(buf);
    };
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        std::string stream;
        for (int u = 0; u < 20; ++u) {
            std::vector<ThreadSpec> threads;
            std::set<std::pair<unsigned, unsigned>> used;  // (class, method)
            for (unsigned t = 0; t < 5; ++t) {
                ThreadSpec spec;
                spec.key = id(0x1000 + t);
                spec.name = "t" + std::to_string(t % 3);  // two threads share a name
                spec.status = rng() % 4 == 0 ? 4 : 1;
                const unsigned depth = rng() % 6;
                for (unsigned d = 0; d < depth; ++d) {
                    const unsigned c = rng() % class_names.size(), m = rng() % method_names.size();
                    used.insert({c, m});
                    spec.frames.push_back(id(0x100 + c * 16 + m) + " " +
                                          std::to_string(line_numbers[rng() % line_numbers.size()]));
                }
                threads.push_back(spec);
            }
            // The unit names the methods of its frames and their classes.
            std::vector<std::string> methods, classes;
            for (const auto& [c, m] : used) {
                methods.push_back(id(0x10 + c) + " " + id(0x100 + c * 16 + m) + " " + method_names[m] + " ()V");
                const std::string line = id(0x10 + c) + " " + class_names[c] + " X.java";
                if (classes.empty() || classes.back() != line) classes.push_back(line);
            }
            stream += kExampleHeader + message(threads, methods, classes);
        }
        stream += "/*done*/";
        for (const ProfileOptions options :
             {ProfileOptions{false, false}, ProfileOptions{true, false}, ProfileOptions{false, true},
              ProfileOptions{true, true}}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (options.all_threads ? ", all threads" : "") +
                         (options.lines ? ", lines" : ""));
            Parsed p = parse(stream, options);
            ASSERT_TRUE(p.ok);
            const std::string folded = folded_text(p.profile);
            ASSERT_EQ(folded, plain_folded(p.profile));
            ASSERT_NE(folded, "");
        }
    }
}

TEST(Folded, ReusedMethodIdTakesItsNewName) {
    std::string first = message({{"00000001", "t", "g", "p", "1", 1, {"00000100 1"}}}, {"00000010 00000100 old ()V"},
                                {"00000010 Gone Gone.java"});
    std::string second = message({{"00000001", "t", "g", "p", "1", 1, {"00000100 1"}}}, {"00000020 00000100 fresh ()V"},
                                 {"00000020 New New.java"});
    Parsed p = parse(kExampleHeader + first + kExampleHeader + second + kExampleHeader + first);
    EXPECT_EQ(folded_text(p.profile), "Gone.old 2\nNew.fresh 1\n");
}

TEST(Folded, EmptySessionsGiveEmptyFiles) {
    Parsed skeleton = parse(kExampleHeader + kSkeleton + "/*done*/");
    EXPECT_EQ(folded_text(skeleton.profile), "");
    EXPECT_EQ(skeleton.profile.samples(), 0u);
    std::string summary = summary_text(skeleton.profile, info_for(skeleton), 20);
    EXPECT_NE(summary.find("(no samples)"), std::string::npos);
    auto json = nlohmann::json::parse(speedscope_json(skeleton.profile, info_for(skeleton)));
    EXPECT_TRUE(json["profiles"].empty());
}

TEST(Speedscope, FramesProfilesAndWeightedStacks) {
    Parsed p = parse(known_stream(), {true, false});
    auto json = nlohmann::json::parse(speedscope_json(p.profile, info_for(p)));
    EXPECT_EQ(json["$schema"], "https://www.speedscope.app/file-format-schema.json");
    std::vector<std::string> frames;
    for (const auto& f : json["shared"]["frames"]) frames.push_back(f["name"]);
    auto index = [&](const std::string& n) { return std::find(frames.begin(), frames.end(), n) - frames.begin(); };
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(json["shared"]["frames"][index("Worker.compute")]["file"], "Worker.java");
    EXPECT_FALSE(json["shared"]["frames"][index("Main.main")].contains("file"));  // "unknown"

    std::map<std::string, nlohmann::json> profiles;
    for (const auto& prof : json["profiles"]) {
        EXPECT_EQ(prof["type"], "sampled");
        EXPECT_EQ(prof["samples"].size(), prof["weights"].size());
        std::uint64_t sum = 0;
        for (const auto& w : prof["weights"]) sum += w.get<std::uint64_t>();
        EXPECT_EQ(prof["endValue"].get<std::uint64_t>(), sum);
        profiles[prof["name"]] = prof;
    }
    ASSERT_EQ(profiles.size(), 3u);  // the idle thread has no samples
    const auto& main = profiles.at("main (007A1C30)");
    EXPECT_EQ(main["samples"], nlohmann::json::parse("[[" + std::to_string(index("Main.main")) + "," +
                                                     std::to_string(index("Worker.compute")) + "]]"));
    EXPECT_EQ(main["weights"], nlohmann::json::parse("[2]"));
    EXPECT_EQ(profiles.at("waiter (007C0000)")["samples"],
              nlohmann::json::parse("[[" + std::to_string(index("Worker.run")) + "]]"));
    EXPECT_EQ(json["profiles"][0]["name"], "Thread-0 (007A9E80)");  // busiest first
}

TEST(Speedscope, OneWeightedSamplePerDistinctStack) {
    // 50 samples alternating between two stacks give two weighted samples,
    // not 50 entries: the profile keeps no per-sample data.
    std::string stream;
    for (int i = 0; i < 50; ++i)
        stream += kExampleHeader + message({{"00000001", "t", "g", "p", "1", 1, {i % 2 ? "00000100 1" : "00000200 1"}}},
                                           {i % 2 ? "00000010 00000100 a ()V" : "00000010 00000200 b ()V"},
                                           {"00000010 C C.java"});
    Parsed p = parse(stream);
    auto json = nlohmann::json::parse(speedscope_json(p.profile, info_for(p)));
    const auto& prof = json["profiles"][0];
    EXPECT_EQ(prof["endValue"], 50);
    EXPECT_EQ(prof["samples"].size(), 2u);
    EXPECT_EQ(prof["weights"], nlohmann::json::parse("[25,25]"));
    EXPECT_EQ(folded_text(p.profile), "C.a 25\nC.b 25\n");
    EXPECT_EQ(p.profile.distinct_stacks(), 2u);
}

// Per thread, "frame;frame;..." -> self samples, read from the call tree.
std::map<std::string, std::map<std::string, std::uint64_t>> stacks_by_thread(const Profile& p) {
    std::map<std::string, std::map<std::string, std::uint64_t>> out;
    for (const ThreadInfo& t : p.threads()) {
        auto& stacks = out[t.name];
        for (std::uint32_t n = 0; n < p.nodes().size(); ++n) {
            if (p.nodes()[n].self == 0) continue;
            std::vector<std::string> names;
            std::uint32_t at = n;
            for (; p.nodes()[at].frame != Node::kNone; at = p.nodes()[at].parent)
                names.push_back(p.frames()[p.nodes()[at].frame].name);
            if (at != t.root) continue;
            std::string path;
            for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : ";") + *it;
            stacks[path] += p.nodes()[n].self;
        }
        if (stacks.empty()) out.erase(t.name);
    }
    return out;
}

TEST(Aggregation, RandomStacksCountAtTheirOwnThreadAndLeaf) {
    // Stacks drawn from few methods recur, share prefixes, end inside other
    // stacks and appear on several threads; nodes get more children than a
    // sibling list holds. Every sample must count at its own thread's leaf,
    // whether its stack is new, a repeat of the thread's last one or one
    // seen before, and whether the trees were read in between (they are
    // brought up to date when read) or not.
    std::mt19937 rng(7);
    auto method_id = [](int m) {
        char id[16];
        std::snprintf(id, sizeof id, "%08X", 0x101 + m);
        return std::string(id);
    };
    std::map<std::string, std::map<std::string, std::uint64_t>> expected;
    Profile profile;
    StreamParser parser([&](const Unit& u) { profile.add_unit(u); });
    for (int unit = 0; unit < 600; ++unit) {
        std::vector<ThreadSpec> threads;
        std::set<int> used;
        for (int t = 0; t < 3; ++t) {
            ThreadSpec spec;
            spec.key = "0000000" + std::to_string(t + 1);
            spec.name = "t" + std::to_string(t);
            std::vector<int> stack(rng() % 5);  // outermost first
            for (int& m : stack) used.insert(m = static_cast<int>(rng() % 12));
            std::string path;
            for (int m : stack) path += std::string(path.empty() ? "" : ";") + "C." + char('a' + m);
            for (auto it = stack.rbegin(); it != stack.rend(); ++it)
                spec.frames.push_back(method_id(*it) + " 1");
            if (!stack.empty()) ++expected[spec.name][path];
            threads.push_back(spec);
        }
        // The unit lists exactly the methods its frames use.
        std::vector<std::string> methods;
        for (int m : used) methods.push_back("00000010 " + method_id(m) + " " + char('a' + m) + " ()V");
        const std::string text =
            kExampleHeader +
            message(threads, methods, used.empty() ? std::vector<std::string>{} : std::vector<std::string>{"00000010 C C.java"});
        ASSERT_TRUE(parser.feed(text.data(), text.size())) << parser.error().message;
        if (unit == 0 || unit == 1 || unit == 7 || unit == 150 || unit == 599) {
            SCOPED_TRACE("after unit " + std::to_string(unit));
            EXPECT_EQ(stacks_by_thread(profile), expected);
        }
    }
    // One node per (parent, frame): a stack never splits over two nodes.
    std::set<std::pair<std::uint32_t, std::uint32_t>> children;
    for (const Node& n : profile.nodes()) {
        if (n.parent != Node::kNone) {
            EXPECT_TRUE(children.emplace(n.parent, n.frame).second);
        }
    }
}

TEST(Aggregation, MemoryFollowsDistinctStacksNotSamples) {
    // Two stacks (they differ in a line number) repeated 400 times: the
    // tree and the stack table stay as after their first appearance.
    const std::string unit = kExampleHeader + kExampleMessage;
    const std::string pair = unit + replace_in(unit, "00AE5B04 8", "00AE5B04 9");
    std::string stream;
    for (int i = 0; i < 400; ++i) stream += pair;
    const ProfileOptions lines{false, true};
    Parsed once = parse(pair, lines);
    Parsed many = parse(stream, lines);
    EXPECT_EQ(once.profile.distinct_stacks(), 2u);
    EXPECT_EQ(many.profile.samples(), 400 * once.profile.samples());
    EXPECT_EQ(many.profile.nodes().size(), once.profile.nodes().size());
    EXPECT_EQ(many.profile.distinct_stacks(), once.profile.distinct_stacks());
}
TEST(Speedscope, LineOptionGivesLineFrames) {
    Parsed p = parse(known_stream(), {false, true});
    auto json = nlohmann::json::parse(speedscope_json(p.profile, info_for(p)));
    bool found = false;
    for (const auto& f : json["shared"]["frames"])
        if (f["name"] == "Worker.compute:28") {
            found = true;
            EXPECT_EQ(f["line"], 28);
        }
    EXPECT_TRUE(found);
}

TEST(Summary, SelfAndTotalCountRecursionOnce) {
    // fib recursing three deep counts once per sample in its total.
    std::string stream =
        kExampleHeader +
        message({{"00000001", "w", "g", "p", "1", 1, {"00000102 1", "00000102 2", "00000102 3", "00000101 4"}},
                 {"00000002", "x", "g", "p", "2", 1, {"00000101 4"}}},
                {"00000010 00000101 run ()V", "00000010 00000102 fib (I)I"}, {"00000010 demo/Worker Worker.java"});
    Parsed p = parse(stream + kExampleHeader + message({{"00000001", "w", "g", "p", "1", 1, {"00000102 1", "00000101 4"}}},
                                                       {"00000010 00000101 run ()V", "00000010 00000102 fib (I)I"},
                                                       {"00000010 demo/Worker Worker.java"}));
    std::string s = summary_text(p.profile, info_for(p), 20);
    // columns: self self% total total% | total total% self self%
    EXPECT_NE(s.find("        2    66.7%        2    66.7%  demo/Worker.fib\n"), std::string::npos) << s;
    EXPECT_NE(s.find("        1    33.3%        3   100.0%  demo/Worker.run\n"), std::string::npos) << s;
    EXPECT_NE(s.find("        3   100.0%        1    33.3%  demo/Worker.run\n"), std::string::npos) << s;
    EXPECT_NE(s.find("        2    66.7%  w (00000001)\n"), std::string::npos) << s;
    EXPECT_NE(s.find("        1    33.3%  x (00000002)\n"), std::string::npos) << s;
    EXPECT_NE(s.find("units: 2, samples: 3, threads: 2 seen, 2 sampled"), std::string::npos) << s;
    EXPECT_NE(s.find("description MyDescription; Example VM 1.3.0 (Example Vendor)"), std::string::npos) << s;

    std::string top1 = summary_text(p.profile, info_for(p), 1);
    std::smatch m;
    std::regex self_table("Top 1 methods by self samples\n[^\n]*\n([^\n]*)\n\n");
    ASSERT_TRUE(std::regex_search(top1, m, self_table)) << top1;
    EXPECT_NE(m[1].str().find("demo/Worker.fib"), std::string::npos);
}

// The part of the page between the data element's tags.
std::string data_block(const std::string& html) {
    const std::string open = "<script type=\"application/json\" id=\"talmer-data\">";
    std::size_t a = html.find(open);
    std::size_t b = html.find("</script>", a);
    EXPECT_NE(a, std::string::npos);
    return html.substr(a + open.size(), b - a - open.size());
}

TEST(FlamegraphPage, HostileNamesStayDataAndRoundTrip) {
    const std::string evil_class = "</script><script>alert(1)</script><!--";
    const std::string evil_thread = "t\"&<img src=x onerror=alert(2)>";
    std::string stream = header_with("2144 <b>desc</b>") +
                         message({{"00000001", evil_thread, "g", "p", "1", 1, {"00000100 1"}}},
                                 {"00000010 00000100 m\xff\xfe ()V"}, {"00000010 " + evil_class + " X.java"});
    Parsed p = parse(stream);
    std::string html = flamegraph_html(p.profile, info_for(p, "2144-_b_desc__b_-20261222T031500Z"));

    // Only the page's own two script elements close.
    std::size_t closes = 0;
    for (std::size_t at = html.find("</script"); at != std::string::npos; at = html.find("</script", at + 1)) ++closes;
    EXPECT_EQ(closes, 2u);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("<!--"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(html.find("innerHTML"), std::string::npos);
    EXPECT_EQ(html.find("http://"), std::string::npos);  // nothing loaded from elsewhere
    EXPECT_EQ(html.find("https://"), std::string::npos);

    auto data = nlohmann::json::parse(data_block(html));
    EXPECT_EQ(data["frames"][0], evil_class + ".m\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(data["threads"][0]["name"], evil_thread);
    EXPECT_EQ(data["description"], "<b>desc</b>");
    EXPECT_EQ(data["properties"][1][0], "os.name");
    EXPECT_EQ(data["properties"][1][1], "Windows NT");
    EXPECT_EQ(data["threads"][0]["stacks"], nlohmann::json::parse("[[1,0]]"));
}

TEST(JsonString, EscapesForScriptAndRepairsUtf8) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"</script>", "\"\\u003c/script\\u003e\""},
        {"a&b", "\"a\\u0026b\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"\xf0\x9f\x94\xa5", "\"\xf0\x9f\x94\xa5\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},          // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},          // cut sequence
    };
    for (const Case& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    }
}

TEST(SessionName, DescriptionsCannotLeaveTheFolder) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"MyDescription", "MyDescription"}, {"../../x", ".._.._x"}, {"a/b", "a_b"},
        {"with spaces", "with_spaces"},     {".", "_"},             {"..", "__"},
        {"", "_"},                          {"a\\b:c*d", "a_b_c_d"}, {"v1.2_x-y", "v1.2_x-y"},
        {std::string(300, 'x'), std::string(kMaxDescriptionInName, 'x')},
        {"\xc3\xa9t\xc3\xa9", "__t__"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_name_piece(c.in), c.out) << c.in;

    Header h;
    h.pid = 2144;
    h.has_description = true;
    h.description = "MyDescription";
    std::time_t t = 1797909300;  // 2026-12-22 03:15:00 UTC
    EXPECT_EQ(session_base_name(&h, t), "2144-MyDescription-20261222T031500Z");
    h.has_description = false;
    EXPECT_EQ(session_base_name(&h, t), "2144-20261222T031500Z");
    h.pid = -3;
    h.has_description = true;
    h.description = "../..";
    EXPECT_EQ(session_base_name(&h, t), "_-3-.._..-20261222T031500Z");  // never a leading "-"
    EXPECT_EQ(session_base_name(nullptr, t), "unknown-20261222T031500Z");
}

TEST(SessionName, FoldersAreNeverReused) {
    std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("talmer-names-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
        std::string path, error;
        ASSERT_TRUE(create_session_dir(dir.string(), "2144-x-20261222T031500Z", path, error)) << error;
        made.push_back(std::filesystem::path(path).filename().string());
    }
    EXPECT_EQ(made, (std::vector<std::string>{"2144-x-20261222T031500Z", "2144-x-20261222T031500Z-2",
                                              "2144-x-20261222T031500Z-3"}));
    std::string path, error;
    EXPECT_FALSE(create_session_dir((dir / "missing").string(), "a", path, error));
    EXPECT_NE(error.find("cannot create"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(WriteReports, AllFilesAtomicallyInPlace) {
    std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("talmer-write-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Parsed p = parse(known_stream());
    std::string error;
    ASSERT_TRUE(write_reports(dir.string(), p.profile, info_for(p), 20, error)) << error;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"flamegraph.html", "profile.folded", "profile.speedscope.json",
                                               "summary.txt"}));
    std::ifstream in(dir / "profile.folded");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), folded_text(p.profile));
    EXPECT_FALSE(write_reports((dir / "nope").string(), p.profile, info_for(p), 20, error));
    std::filesystem::remove_all(dir);
}

TEST(WriteReports, LargeProfileFilesMatchEachWriter) {
    // The files are made side by side, the collapsed stacks in groups of
    // threads and written in pieces: many deep stacks with long names, the same stacks on several
    // threads, names that the folded format must change, one stack whose
    // line alone is longer than a piece, and units added since the trees
    // were last read. Each file must be what its writer gives on its own.
    std::mt19937 rng(11);
    const std::string long_class = "com/example/" + std::string(420, 'x');
    auto method_id = [](int m) {
        char id[16];
        std::snprintf(id, sizeof id, "%08X", 0x101 + m);
        return std::string(id);
    };
    Profile profile;
    StreamParser parser([&](const Unit& u) { profile.add_unit(u); });
    // A unit lists exactly the methods and classes its frames use.
    auto feed = [&](const std::vector<ThreadSpec>& threads, const std::set<int>& used) {
        std::vector<std::string> methods;
        bool odd = false, plain = false;
        for (int m : used) {
            methods.push_back(std::string(m < 20 ? "00000010 " : "00000020 ") + method_id(m) + " m" +
                              std::to_string(m) + (m % 7 == 3 ? ";semi" : "") + " ()V");
            (m < 20 ? plain : odd) = true;
        }
        std::vector<std::string> classes;
        if (plain) classes.push_back("00000010 " + long_class + " X.java");
        if (odd) classes.push_back("00000020 Odd;Name\x01 unknown");
        const std::string text = kExampleHeader + message(threads, methods, classes);
        ASSERT_TRUE(parser.feed(text.data(), text.size())) << parser.error().message;
    };
    for (int unit = 0; unit < 600; ++unit) {
        std::vector<int> stack(40 + rng() % 40);  // outermost first
        for (int& m : stack) m = static_cast<int>(rng() % 24);
        std::vector<ThreadSpec> threads;
        std::set<int> used;
        for (int t = 0; t < 4; ++t) {
            ThreadSpec spec;
            spec.key = "0000000" + std::to_string(t + 1);
            spec.name = "worker-" + std::to_string(t);
            // Threads 0 and 1 share the stack; the others change its leaf.
            std::vector<int> own = stack;
            if (t >= 2) own.back() = (own.back() + t) % 24;
            used.insert(own.begin(), own.end());
            for (auto it = own.rbegin(); it != own.rend(); ++it) spec.frames.push_back(method_id(*it) + " 1");
            threads.push_back(spec);
        }
        feed(threads, used);
        if (unit == 300) profile.nodes();  // read once on the way
    }
    ThreadSpec deep;
    deep.key = "00000009";
    deep.name = "deep";
    std::set<int> deep_used;
    for (int d = 0; d < 12000; ++d) {
        deep.frames.push_back(method_id(d % 20) + " 1");
        deep_used.insert(d % 20);
    }
    feed({deep}, deep_used);
    parser.finish();

    Parsed copy{Profile(), {}, true};
    if (parser.header()) copy.header = *parser.header();
    const SessionInfo info = info_for(copy);
    std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("talmer-large-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string error;
    ASSERT_TRUE(write_reports(dir.string(), profile, info, 20, error)) << error;
    auto read = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    const std::string folded = folded_text(profile);
    EXPECT_GT(folded.size(), std::size_t{32} << 20);  // several pieces, written side by side
    EXPECT_GT(profile.nodes().size(), std::size_t{1} << 17);  // the threads are taken in groups, side by side
    EXPECT_EQ(std::count(folded.begin(), folded.end(), '\n'), 600 * 3 + 1);  // threads 0 and 1 merge
    EXPECT_EQ(read("profile.folded"), folded);
    EXPECT_EQ(read("profile.speedscope.json"), speedscope_json(profile, info));
    EXPECT_EQ(read("flamegraph.html"), flamegraph_html(profile, info));
    EXPECT_EQ(read("summary.txt"), summary_text(profile, info, 20));
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// One unit whose single frame is method NAME of class CLS, on a thread named THREAD.
std::string named_stream(const std::string& cls, const std::string& name, const std::string& thread = "t") {
    return kExampleHeader +
           message({{"00000001", thread, "g", "p", "1", 1, {"00000100 1"}}}, {"00000010 00000100 " + name + " ()V"},
                   {"00000010 " + cls + " C.java"}) +
           "/*done*/";
}

}  // namespace

// A ';' inside a name would split the frame in two; control characters and
// line breaks would split the line.
TEST(Folded, NamesCannotBreakTheFormat) {
    struct Case {
        std::string cls, method, folded;
    } cases[] = {
        {"a;b", "m", "a:b.m 1\n"},
        {"C", "x;y;z", "C.x:y:z 1\n"},
        {"C\x1b[2J", "m", "C?[2J.m 1\n"},
        {"C", "m\x0b\x0c", "C.m?? 1\n"},
        {"C\xe2\x80\xa8", "m", "C?.m 1\n"},       // U+2028 line separator
        {"C\xc2\x85", "m", "C?.m 1\n"},           // U+0085 next line
        {"C\xc3\xa9", "m", "C\xc3\xa9.m 1\n"},   // other UTF-8 stays
    };
    for (const Case& c : cases) {
        Parsed p = parse(named_stream(c.cls, c.method));
        EXPECT_EQ(folded_text(p.profile), c.folded) << c.cls << "." << c.method;
    }
}

// Terminal escapes in names, the description or a thread name never reach
// summary.txt (which the report command also prints).
TEST(Summary, ControlBytesAreReplaced) {
    std::string stream = named_stream("Evil\x1b]0;title\x07", "m\x9b" "31m", "thr\x1b[31m");
    stream = replace_in(stream, "MyDescription", "My\x1b[2JDescription");
    Parsed p = parse(stream);
    std::string s = summary_text(p.profile, info_for(p), 20);
    for (char c : s) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
    EXPECT_EQ(s.find('\x9b'), std::string::npos);
    EXPECT_NE(s.find("Evil?]0;title?.m?31m"), std::string::npos) << s;
    EXPECT_NE(s.find("thr?[31m"), std::string::npos) << s;
    EXPECT_NE(s.find("My?[2JDescription"), std::string::npos) << s;
}

// The summary and the page name the view the counts are for.
TEST(Summary, NamesTheView) {
    for (bool wall : {false, true}) {
        ProfileOptions o;
        o.all_threads = wall;
        Parsed p = parse(known_stream(), o);
        const std::string view = wall ? "wall" : "cpu";
        EXPECT_NE(summary_text(p.profile, info_for(p), 20).find("\nview: " + view + ", counting "), std::string::npos);
        EXPECT_NE(flamegraph_html(p.profile, info_for(p)).find("\"view\":\"" + view + "\""), std::string::npos);
    }
}

// A server's folder names: the same numbering as create_session_dir, never
// a folder that exists already (made by anyone), one mkdir each.
TEST(SessionName, ServerFoldersAreNumberedWithoutReuse) {
    std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("talmer-dirs-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "b-3");
    SessionDirs dirs(dir.string());
    std::vector<std::string> made;
    for (const char* base : {"a", "b", "a", "b", "b", "a"}) {
        std::string path, error;
        ASSERT_TRUE(dirs.create(base, path, error)) << error;
        made.push_back(std::filesystem::path(path).filename().string());
    }
    EXPECT_EQ(made, (std::vector<std::string>{"a", "b", "a-2", "b-2", "b-4", "a-3"}));
    std::filesystem::remove_all(dir);
}

// One thread key reused with a new name in every unit: each name is its own
// thread, and a name that comes back finds its thread again.
TEST(Profile, ThreadsAreKeyAndName) {
    std::string stream;
    for (const char* name : {"a", "b", "a", "c", "b", "a"})
        stream += kExampleHeader + message({{"00000001", name, "g", "p", "1", 1, {"00000100 1"}}},
                                           {"00000010 00000100 m ()V"}, {"00000010 C C.java"});
    Parsed p = parse(stream + "/*done*/");
    ASSERT_EQ(p.profile.threads().size(), 3u);
    std::map<std::string, std::uint64_t> samples;
    for (const ThreadInfo& t : p.profile.threads()) samples[t.name] = t.samples;
    EXPECT_EQ(samples, (std::map<std::string, std::uint64_t>{{"a", 3}, {"b", 2}, {"c", 1}}));
}
