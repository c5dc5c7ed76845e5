// The class and method registry: load, unload with its removal lines, the
// caches, hotspot-mode copies and the record copies the class cache holds.
#include "registry/class_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "agent/entry.h"
#include "simvm/simvm.h"
#include "support/capture.h"

namespace orvik {
namespace {

using test::capture_stdout_of;

// A class load event's texts, owned here so tests can compare pointers
// with what the registry keeps.
struct ClassEvent {
    std::string name;
    std::unique_ptr<std::string> source;  // null: the VM gives none
    std::vector<std::string> texts;       // name, signature, name, signature...
    // These hold bare pointers into texts. A test that changes a text has to set its pointer
    // again, and without hotspot mode the event has to outlive the records made from it.
    std::vector<JVMPI_Method> methods;

    // Method names come from the id in decimal and every signature is "()V": id 0x10 gives the
    // method "m16".
    ClassEvent(std::string class_name, const char* source_name, const std::vector<vm_id>& method_ids)
        : name(std::move(class_name)) {
        if (source_name) source = std::make_unique<std::string>(source_name);
        texts.reserve(method_ids.size() * 2);
        for (vm_id mid : method_ids) {
            texts.push_back("m" + std::to_string(mid));
            texts.push_back("()V");
        }
        // Pointers are taken once texts is complete. Growing the vector later would move the
        // strings, and a short string may keep its characters inside the object itself.
        for (std::size_t i = 0; i < method_ids.size(); ++i) {
            methods.push_back(JVMPI_Method{texts[2 * i].data(), texts[2 * i + 1].data(), 1, 2,
                                           reinterpret_cast<jmethodID>(method_ids[i])});
        }
    }
    const char* source_name() const { return source ? source->c_str() : nullptr; }
};

// The id itself becomes the handle's value, so tests can pick class ids freely.
jobjectID cls(vm_id id) { return reinterpret_cast<jobjectID>(id); }

// Builds the expected output of an unload: {0x10, 0x11} gives "~MI 00000010\n~MI 00000011\n". The
// order of IDS matters, since tests compare the whole text.
std::string removal_lines(const std::vector<vm_id>& ids) {
    std::string s;
    for (vm_id id : ids) {
        s += "~MI ";
        append_identifier(s, id);
        s += '\n';
    }
    return s;
}

class ClassRegistry : public ::testing::Test {
protected:
    // Clears what an earlier test left in the global state. jvmpi has to point at this test's VM,
    // and the locks have to exist, before load() enters methods_lock.
    void SetUp() override {
        reset_agent_state();
        reset_class_registry();
        jvmpi = vm_.profiler_interface();
        create_locks();
    }
    // Runs while vm_ still exists, so the global tables are emptied before the VM they were filled
    // from is destroyed.
    void TearDown() override {
        reset_class_registry();
        reset_agent_state();
    }

    // As the dispatcher does: the load runs under _methods_lock.
    void load(vm_id class_id, ClassEvent& ev) {
        jvmpi->RawMonitorEnter(methods_lock);
        // A class without methods passes a count of 0 and a null array, not a pointer to an empty
        // one.
        on_class_load(const_cast<char*>(ev.name.c_str()), ev.source_name(), static_cast<jint>(ev.methods.size()),
                      ev.methods.empty() ? nullptr : ev.methods.data(), cls(class_id));
        jvmpi->RawMonitorExit(methods_lock);
    }
    // Returns what the unload wrote to stdout. Unlike load(), it enters no lock around the call.
    std::string unload(vm_id class_id) {
        return capture_stdout_of([&] { on_class_unload(cls(class_id)); });
    }
    // What a snapshot does when it resolves a method and its class.
    void cache(vm_id method_id) {
        // The method and its class must be registered, as at() throws otherwise. The method cache
        // gets the table's own record pointer, so an entry that outlived its record would dangle.
        MethodRecord* m = method_table.at(method_id).get();
        method_cache[method_id] = m;
        // emplace() keeps an entry that is already there: caching two methods of one class leaves
        // one class copy, the first.
        class_cache.emplace(m->class_id, copy_class_record(class_table.at(m->class_id)));
    }
    // at() throws when the class has no entry, so a test that expects an empty list also proves
    // that the entry exists.
    std::vector<vm_id> list_of(vm_id class_id) const { return class_method_index.at(class_id); }

    // Checks both tables, both caches and the method list, because an entry left in any one of
    // them would outlive the class.
    void expect_gone(vm_id class_id, const std::vector<vm_id>& method_ids) {
        EXPECT_EQ(class_table.count(class_id), 0u);
        EXPECT_EQ(class_cache.count(class_id), 0u);
        EXPECT_EQ(class_method_index.count(class_id), 0u);
        for (vm_id mid : method_ids) {
            EXPECT_EQ(method_table.count(mid), 0u) << mid;
            EXPECT_EQ(method_cache.count(mid), 0u) << mid;
        }
    }

    simvm::Vm vm_;
};

TEST_F(ClassRegistry, LoadRegistersTheClassAndItsMethods) {
    // The ids are out of numeric order on purpose: a list sorted by id would fail the comparison
    // below.
    ClassEvent ev("Worker", "Worker.java", {0x30, 0x10, 0x20});
    load(0xC000, ev);

    EXPECT_EQ(list_of(0xC000), (std::vector<vm_id>{0x30, 0x10, 0x20}));
    ASSERT_EQ(method_table.size(), 3u);
    // 0x10 is second in the event, hence methods[1] below. EXPECT_EQ on two char pointers compares
    // addresses, not characters, which is what tells a kept pointer from a copy.
    const MethodRecord& m = *method_table.at(0x10);
    EXPECT_EQ(m.class_id, 0xC000u);
    EXPECT_EQ(m.method_id, 0x10u);
    EXPECT_FALSE(m.line);
    // Without hotspot mode the record holds the VM's strings themselves.
    EXPECT_EQ(m.name, ev.methods[1].method_name);
    EXPECT_EQ(m.signature, ev.methods[1].method_signature);
    EXPECT_FALSE(m.text_copies);

    const ClassRecord& c = class_table.at(0xC000);
    EXPECT_EQ(c.class_id, 0xC000u);
    EXPECT_EQ(c.name, ev.name.c_str());
    EXPECT_EQ(c.source_name, ev.source->c_str());
    EXPECT_FALSE(c.line);
    EXPECT_FALSE(c.text_copies);
    // Loading fills neither cache; in these tests that is left to cache().
    EXPECT_TRUE(method_cache.empty());
    EXPECT_TRUE(class_cache.empty());
}

TEST_F(ClassRegistry, UnloadPrintsRemovalLinesInMethodListOrder) {
    ClassEvent ev("Worker", nullptr, {0x30, 0x10, 0x80000000u, 0x20});
    load(0xC000, ev);
    // Spelled out rather than built with removal_lines(), so the format itself is checked too:
    // eight upper-case digits with leading zeros, and no sign for an id with bit 31 set.
    EXPECT_EQ(unload(0xC000), "~MI 00000030\n~MI 00000010\n~MI 80000000\n~MI 00000020\n");
    expect_gone(0xC000, {0x30, 0x10, 0x80000000u, 0x20});
    EXPECT_TRUE(method_table.empty());
}

TEST_F(ClassRegistry, ClassWithoutMethods) {
    ClassEvent ev("Empty", "Empty.java", {});
    load(0xC000, ev);
    // The class has an entry in the index even with nothing to list, and the unload has to remove
    // that entry although it prints nothing.
    EXPECT_TRUE(list_of(0xC000).empty());
    EXPECT_EQ(class_table.count(0xC000), 1u);
    EXPECT_EQ(unload(0xC000), "");
    expect_gone(0xC000, {});
}

TEST_F(ClassRegistry, SecondLoadKeepsRecordsAndListsMethodsTwice) {
    ClassEvent ev("Worker", "Worker.java", {0x10, 0x20});
    load(0xC000, ev);
    const MethodRecord* m10 = method_table.at(0x10).get();
    // Class and source names differ from the first event's, but both events spell the methods
    // "m16" and "m32". For the methods, the address alone tells whose string was kept.
    ClassEvent again("Worker2", "Other.java", {0x10, 0x20});
    std::string printed = capture_stdout_of([&] { load(0xC000, again); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(method_table.at(0x10).get(), m10);
    EXPECT_EQ(m10->name, ev.methods[0].method_name);
    EXPECT_EQ(class_table.at(0xC000).name, ev.name.c_str());
    // The second load appends its ids to the list without looking for duplicates, although the
    // method table still has one record for each id.
    EXPECT_EQ(list_of(0xC000), (std::vector<vm_id>{0x10, 0x20, 0x10, 0x20}));

    // One line per registered method, not one per listing.
    EXPECT_EQ(unload(0xC000), removal_lines({0x10, 0x20}));
    expect_gone(0xC000, {0x10, 0x20});
}

// A method id listed by two classes has one record, whose class_id names the class loaded first,
// yet it stands in both lists. An unload goes by the list and not by class_id. With B unloaded
// first, its list {0x20, 0x10} prints both lines, and A's list {0x10, 0x11} then has just 0x11
// left to print.
TEST_F(ClassRegistry, MethodSharedBetweenClassesBelongsToTheFirst) {
    struct Case {
        const char* what;
        vm_id first_unloaded;
        std::string first_lines, second_lines;
    } cases[] = {
        {"first class unloaded first", 0xA000, removal_lines({0x10, 0x11}), removal_lines({0x20})},
        // Whichever class goes first takes the shared method with it.
        {"second class unloaded first", 0xB000, removal_lines({0x20, 0x10}), removal_lines({0x11})},
    };
    for (const auto& c : cases) {
        // SetUp() runs once for the whole test, so each case has to empty the registry itself.
        reset_class_registry();
        ClassEvent a("A", "A.java", {0x10, 0x11});
        ClassEvent b("B", "B.java", {0x20, 0x10});
        load(0xA000, a);
        const MethodRecord* shared = method_table.at(0x10).get();
        load(0xB000, b);
        EXPECT_EQ(method_table.at(0x10).get(), shared) << c.what;
        EXPECT_EQ(shared->class_id, 0xA000u) << c.what;
        EXPECT_EQ(list_of(0xA000), (std::vector<vm_id>{0x10, 0x11})) << c.what;
        EXPECT_EQ(list_of(0xB000), (std::vector<vm_id>{0x20, 0x10})) << c.what;
        // Caches the shared method along with a copy of class A, its owner, so the checks at the
        // end also cover cache entries reached through either class.
        cache(0x10);

        const vm_id second = c.first_unloaded == 0xA000 ? 0xB000 : 0xA000;
        EXPECT_EQ(unload(c.first_unloaded), c.first_lines) << c.what;
        EXPECT_EQ(unload(second), c.second_lines) << c.what;
        EXPECT_TRUE(method_table.empty()) << c.what;
        EXPECT_TRUE(method_cache.empty()) << c.what;
        EXPECT_TRUE(class_table.empty()) << c.what;
        EXPECT_TRUE(class_cache.empty()) << c.what;
        EXPECT_TRUE(class_method_index.empty()) << c.what;
    }
}

TEST_F(ClassRegistry, UnloadOfAnUnknownClassChangesNothing) {
    ClassEvent ev("Worker", "Worker.java", {0x10});
    load(0xC000, ev);
    EXPECT_EQ(unload(0xD000), "");
    // A null class handle is treated like an unknown class.
    EXPECT_EQ(unload(0), "");
    EXPECT_EQ(method_table.size(), 1u);
    EXPECT_EQ(class_table.size(), 1u);
    EXPECT_EQ(unload(0xC000), removal_lines({0x10}));
    // After the first unload the class is unknown again, so a repeated event prints no second set
    // of lines.
    EXPECT_EQ(unload(0xC000), "");  // twice: nothing more
}

TEST_F(ClassRegistry, UnloadPurgesBothCaches) {
    ClassEvent a("A", "A.java", {0x10, 0x11});
    ClassEvent b("B", "B.java", {0x20});
    load(0xA000, a);
    load(0xB000, b);
    // Three methods but two classes: 0x10 and 0x11 share the copy of class A, which is why the
    // class cache holds 2 entries.
    cache(0x10);
    cache(0x11);
    cache(0x20);
    ASSERT_EQ(method_cache.size(), 3u);
    ASSERT_EQ(class_cache.size(), 2u);

    EXPECT_EQ(unload(0xA000), removal_lines({0x10, 0x11}));
    expect_gone(0xA000, {0x10, 0x11});
    // The other class and its cache entries stay, pointing at live records.
    EXPECT_EQ(method_cache.at(0x20), method_table.at(0x20).get());
    EXPECT_EQ(class_cache.count(0xB000), 1u);
    // The reported sizes have to follow the removals, with one entry for class B left in each of
    // the four containers.
    RegistrySizes sizes = registry_sizes();
    EXPECT_EQ(sizes.methods, 1u);
    EXPECT_EQ(sizes.classes, 1u);
    EXPECT_EQ(sizes.method_cache, 1u);
    EXPECT_EQ(sizes.class_cache, 1u);
}

TEST_F(ClassRegistry, LoadAfterUnloadMakesFreshRecords) {
    ClassEvent ev("Worker", "Worker.java", {0x10, 0x20});
    load(0xC000, ev);
    // A load makes records without lines, so the lines are put in by hand. A line still present
    // after the second load would mean that an old record survived.
    auto line = std::make_unique<Text512>();
    format_method_line(*line, 0xC000, 0x10, "m", "()V");
    method_table.at(0x10)->line = std::move(line);
    class_table.at(0xC000).line = std::make_unique<Text512>();
    unload(0xC000);

    // Lists 0x20 alone, so 0x10 coming back would show that the old method list was reused.
    ClassEvent ev2("Worker", "Worker.java", {0x20});
    std::string printed = capture_stdout_of([&] { load(0xC000, ev2); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(list_of(0xC000), (std::vector<vm_id>{0x20}));
    EXPECT_FALSE(method_table.at(0x20)->line);
    EXPECT_EQ(method_table.at(0x20)->name, ev2.methods[0].method_name);
    EXPECT_FALSE(class_table.at(0xC000).line);
    EXPECT_EQ(method_table.count(0x10), 0u);
}

TEST_F(ClassRegistry, HotspotModeCopiesAndCutsTexts) {
    // Set before the load, since the setting counts when the record is made.
    agent_settings.hotspot = true;
    const std::string long_name(600, 'N');
    ClassEvent ev(long_name, nullptr, {0x10});
    // Longer than the 511 characters that are kept. The assignment may move the string's buffer,
    // so the pointer in the event is set again.
    ev.texts[0] = std::string(600, 'm');
    ev.methods[0].method_name = ev.texts[0].data();
    load(0xC000, ev);

    const MethodRecord& m = *method_table.at(0x10);
    ASSERT_TRUE(m.text_copies);
    EXPECT_NE(m.name, ev.methods[0].method_name);
    // The name starts the block that text_copies owns; the signature lies in the same block.
    EXPECT_EQ(m.name, m.text_copies.get());
    EXPECT_EQ(std::string(m.name), std::string(511, 'm'));
    EXPECT_EQ(std::string(m.signature), "()V");

    const ClassRecord& c = class_table.at(0xC000);
    ASSERT_TRUE(c.text_copies);
    EXPECT_EQ(c.name, c.text_copies.get());
    EXPECT_EQ(std::string(c.name), std::string(511, 'N'));
    // An absent source name stays absent.
    EXPECT_EQ(c.source_name, nullptr);

    // The copies do not depend on the VM's strings.
    ev.texts[0].assign(600, 'x');
    // 600 characters fit the capacity the string already has, so the old buffer is overwritten in
    // place. A record still pointing into it would now read 'x'.
    EXPECT_EQ(std::string(m.name), std::string(511, 'm'));
}

// Hotspot copies are sized to their texts: both texts of a record share one
// block, the second right after the first's terminator, each cut at 511.
TEST(CopyTexts, SizesEachTextToItsLengthAndCutsAt511) {
    struct Case {
        const char* what;
        std::unique_ptr<std::string> first, second;  // null: absent
        std::size_t first_kept, second_kept;
    };
    // Builds a text of N equal characters. An empty text, text(0, 'a'), is present, unlike a null
    // pointer, and the cases keep the two apart.
    auto text = [](std::size_t n, char c) { return std::make_unique<std::string>(n, c); };
    Case cases[] = {
        {"short texts", std::make_unique<std::string>("run"), std::make_unique<std::string>("()V"), 3, 3},
        {"both empty", text(0, 'a'), text(0, 'b'), 0, 0},
        {"510 characters", text(510, 'a'), text(1, 'b'), 510, 1},
        {"511 characters", text(511, 'a'), text(511, 'b'), 511, 511},
        {"512 characters", text(512, 'a'), text(512, 'b'), 511, 511},
        {"long texts", text(600, 'a'), text(100000, 'b'), 511, 511},
        {"second absent", text(20, 'a'), nullptr, 20, 0},
        {"first absent", nullptr, text(20, 'b'), 0, 20},
        {"empty and absent", text(0, 'a'), nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* first = c.first ? c.first->c_str() : nullptr;
        const char* second = c.second ? c.second->c_str() : nullptr;
        // Preset to a non-null value, so the checks for null show that copy_texts() writes its
        // outputs for absent texts instead of leaving them alone.
        const char* first_copy = "stale";
        const char* second_copy = "stale";
        std::unique_ptr<char[]> block = copy_texts(first, second, first_copy, second_copy);
        // One present text is enough to need a block, even an empty one, which takes a single byte
        // for its terminator.
        ASSERT_TRUE(block);
        // These stop the test on a mismatch, because building a std::string from a null pointer
        // below would be undefined.
        ASSERT_EQ(first_copy == nullptr, first == nullptr);
        ASSERT_EQ(second_copy == nullptr, second == nullptr);
        if (first != nullptr) {
            EXPECT_EQ(first_copy, block.get());
            // Reading the copy as a C string checks its terminator too: a missing one would run on
            // into the second text.
            EXPECT_EQ(std::string(first_copy), c.first->substr(0, c.first_kept));
        }
        if (second != nullptr) {
            // Right after the first text's terminator: no room wasted.
            const char* expected_at = first != nullptr ? block.get() + c.first_kept + 1 : block.get();
            // "run" keeps 3 characters, so the second copy starts at byte 4; a first text cut to
            // 511 puts it at byte 512. An absent first text takes no byte, and the second starts
            // at 0.
            EXPECT_EQ(second_copy, expected_at);
            EXPECT_EQ(std::string(second_copy), c.second->substr(0, c.second_kept));
        }
    }

    const char* first_copy = "stale";
    const char* second_copy = "stale";
    // With both texts absent there is nothing to own and no block is returned, but both outputs
    // are still set to null.
    EXPECT_FALSE(copy_texts(nullptr, nullptr, first_copy, second_copy));
    EXPECT_EQ(first_copy, nullptr);
    EXPECT_EQ(second_copy, nullptr);
}

// The lines a snapshot writes from hotspot copies are those of the VM's own
// strings, cut where the line is cut, for empty, 511-character and long texts.
TEST_F(ClassRegistry, HotspotCopiesGiveTheSameLinesAsTheVmsTexts) {
    struct Case {
        const char* what;
        std::string method_name, signature, class_name;
        const char* source;
    };
    const Case cases[] = {
        {"empty texts", "", "", "", ""},
        {"no source name", "run", "()V", "Worker", nullptr},
        {"511-character texts", std::string(511, 'm'), std::string(511, 's'), std::string(511, 'C'), "S.java"},
        {"512-character texts", std::string(512, 'm'), std::string(512, 's'), std::string(512, 'C'), "S.java"},
        {"long texts", std::string(600, 'm'), std::string(3000, 's'), std::string(700, 'C'), "S.java"},
        {"line breaks", "a\nb", "(\r)V", "Odd\nName", "O\r.java"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Index 0 holds the lines made from the VM's strings, index 1 those made from the copies.
        std::string lines[2];
        for (bool hotspot : {false, true}) {
            // Needed in every round: a second load of 0xC000 would keep the record of the round
            // before, and the new texts and setting would have no effect.
            reset_class_registry();
            agent_settings.hotspot = hotspot;
            ClassEvent ev(c.class_name, c.source, {0x10});
            // The generated name and signature are replaced by the case's own, then the event's
            // pointers are set to the new buffers before the load reads them.
            ev.texts[0] = c.method_name;
            ev.texts[1] = c.signature;
            ev.methods[0].method_name = ev.texts[0].data();
            ev.methods[0].method_signature = ev.texts[1].data();
            load(0xC000, ev);
            const MethodRecord& m = *method_table.at(0x10);
            const ClassRecord& k = class_table.at(0xC000);
            // Makes sure the two rounds really took different paths; otherwise equal lines would
            // prove nothing.
            EXPECT_EQ(m.text_copies != nullptr, hotspot);
            EXPECT_EQ(k.text_copies != nullptr, hotspot);
            Text512 method_line, class_line;
            format_method_line(method_line, m.class_id, m.method_id, m.name, m.signature);
            format_class_line(class_line, k.class_id, k.name, k.source_name);
            lines[hotspot ? 1 : 0] = std::string(method_line.text) + "\n" + class_line.text;
        }
        // Compares the finished lines and not the stored texts, which differ once a text is longer
        // than 511 characters.
        EXPECT_EQ(lines[1], lines[0]);
    }
}

TEST_F(ClassRegistry, HotspotModeIsDecidedWhenTheRecordIsMade) {
    ClassEvent before("Before", "Before.java", {0x10});
    load(0xA000, before);
    // Switched on between two loads, so the registry holds records of both kinds side by side.
    agent_settings.hotspot = true;
    ClassEvent after("After", "After.java", {0x20});
    load(0xB000, after);
    // Lists 0x10 again: the record made without copies stays as it was.
    ClassEvent again("Again", "Again.java", {0x10});
    load(0xA000, again);

    // The setting was on during the reload, yet class and method still point at the first event's
    // strings: an existing record is not converted.
    EXPECT_EQ(method_table.at(0x10)->name, before.methods[0].method_name);
    EXPECT_FALSE(method_table.at(0x10)->text_copies);
    EXPECT_EQ(class_table.at(0xA000).name, before.name.c_str());
    EXPECT_FALSE(class_table.at(0xA000).text_copies);
    EXPECT_TRUE(method_table.at(0x20)->text_copies);
    EXPECT_NE(method_table.at(0x20)->name, after.methods[0].method_name);
    ASSERT_TRUE(class_table.at(0xB000).text_copies);
    // The address differs from the event's string while the text, compared next, is the same.
    EXPECT_NE(class_table.at(0xB000).source_name, after.source->c_str());
    EXPECT_EQ(std::string(class_table.at(0xB000).source_name), "After.java");
}

TEST_F(ClassRegistry, CacheCopiesShareHotspotTextsAndOwnTheirLine) {
    agent_settings.hotspot = true;
    ClassEvent ev("Worker", "Worker.java", {0x10});
    load(0xC000, ev);
    ClassRecord& record = class_table.at(0xC000);

    // Line absent in the record: absent in the copy.
    ClassRecord plain = copy_class_record(record);
    // This copy is made before the record has a line and lives to the end of the test, where it is
    // the last holder of the texts.
    EXPECT_FALSE(plain.line);
    EXPECT_EQ(plain.name, record.name);
    EXPECT_EQ(plain.source_name, record.source_name);
    EXPECT_EQ(plain.class_id, 0xC000u);

    // The copy that cache() makes next is taken after the line is filled in, so it has a line to
    // duplicate.
    record.line = std::make_unique<Text512>();
    format_class_line(*record.line, record.class_id, record.name, record.source_name);
    cache(0x10);
    ClassRecord& copy = class_cache.at(0xC000);
    ASSERT_TRUE(copy.line);
    // The line is duplicated while the texts are shared: the line pointers differ, and the
    // text_copies pointers checked below are equal.
    EXPECT_NE(copy.line.get(), record.line.get());
    EXPECT_EQ(std::string(copy.line->text), "0000C000 Worker Worker.java");
    EXPECT_EQ(copy.text_copies.get(), record.text_copies.get());

    // Releasing the table's record leaves the copy's texts valid (asan
    // checks the reads) and the buffers are released with the last holder.
    std::weak_ptr<const char[]> name_buffer = record.text_copies;
    // Destroys the object that `record` refers to, so `record` must not be used from here on. The
    // cached copy and `plain` still own the texts; the weak pointer watches them without counting
    // as an owner.
    class_table.erase(0xC000);
    EXPECT_EQ(std::string(copy.name), "Worker");
    EXPECT_EQ(std::string(copy.source_name), "Worker.java");
    EXPECT_EQ(std::string(plain.name), "Worker");
    EXPECT_FALSE(name_buffer.expired());
    class_cache.clear();
    EXPECT_FALSE(name_buffer.expired());  // `plain` still holds it
    // Assigning an empty record drops the last owner, and the buffer goes with it.
    plain = ClassRecord{};
    EXPECT_TRUE(name_buffer.expired());
}

TEST_F(ClassRegistry, UnloadReleasesHotspotCopiesOnce) {
    agent_settings.hotspot = true;
    ClassEvent ev("Worker", "Worker.java", {0x10, 0x20});
    load(0xC000, ev);
    cache(0x10);
    std::weak_ptr<const char[]> name_buffer = class_table.at(0xC000).text_copies;
    // The weak pointer is not counted, so 2 means that the cache copy shares the record's block
    // instead of having its own.
    EXPECT_EQ(name_buffer.use_count(), 2);  // record and cache copy
    EXPECT_EQ(unload(0xC000), removal_lines({0x10, 0x20}));
    // Expired means that the unload let go of both owners, the table's record and the cached copy.
    EXPECT_TRUE(name_buffer.expired());
    expect_gone(0xC000, {0x10, 0x20});
}

TEST_F(ClassRegistry, ThroughTheVmsClassEvents) {
    // simvm's own load and unload events, through the agent's dispatcher.
    jvmpi->NotifyEvent = handle_event;
    // Both events have to be enabled before the first load_class(), as the registry is filled here
    // by the VM's notifications and not by the fixture's load().
    jvmpi->EnableEvent(JVMPI_EVENT_CLASS_LOAD, nullptr);
    jvmpi->EnableEvent(JVMPI_EVENT_CLASS_UNLOAD, nullptr);
    vm_.load_class(0xAE2000, "Worker", std::string("Worker.java"), {{"run", "()V", 0xAE4F18}, {"compute", "(I)I", 0xAE4F30}});
    vm_.load_class(0xAE3A00, "Main", std::nullopt, {{"main", "([Ljava/lang/String;)V", 0xAE5B04}});
    ASSERT_EQ(method_table.size(), 3u);
    EXPECT_EQ(std::string(method_table.at(0xAE4F30)->name), "compute");
    EXPECT_EQ(class_table.at(0xAE3A00).source_name, nullptr);
    // The dispatcher takes the lock around the load. Finding it free afterwards shows that it was
    // released on the way out, and the same is checked after the unload.
    EXPECT_TRUE(vm_.monitor_is_free("_methods_lock"));

    std::string printed = capture_stdout_of([&] { vm_.unload_class(0xAE2000); });
    EXPECT_EQ(printed, "~MI 00AE4F18\n~MI 00AE4F30\n");
    EXPECT_TRUE(vm_.monitor_is_free("_methods_lock"));
    EXPECT_EQ(method_table.size(), 1u);
}

// Correctness at scale: a large class, then many classes.
TEST_F(ClassRegistry, ScaleLargeClassAndManyClasses) {
    std::vector<vm_id> ids;
    // The ids are spaced 8 apart, from 0x100000 to 0x109C38, all distinct, so 5000 records and
    // 5000 removal lines are expected.
    for (vm_id i = 0; i < 5000; ++i) ids.push_back(0x100000 + i * 8);
    ClassEvent big("Big", "Big.java", ids);
    load(0xC000, big);
    EXPECT_EQ(method_table.size(), 5000u);
    EXPECT_EQ(unload(0xC000), removal_lines(ids));
    EXPECT_TRUE(method_table.empty());

    constexpr vm_id kClasses = 20000;
    // Held by pointer so that an event stays where it is: the registry keeps addresses of the
    // events' strings, and they have to last until the classes are unloaded.
    std::vector<std::unique_ptr<ClassEvent>> events;
    events.reserve(kClasses);
    for (vm_id c = 0; c < kClasses; ++c) {
        // Class c gets the method ids 0x800000 + 2c and the one after it: class 0 has 800000 and
        // 800001, class 1 has 800002 and 800003. No two classes share a method.
        events.push_back(std::make_unique<ClassEvent>("C" + std::to_string(c), "C.java",
                                                      std::vector<vm_id>{0x800000 + 2 * c, 0x800000 + 2 * c + 1}));
        load(0x10000000 + c, *events.back());
    }
    EXPECT_EQ(class_table.size(), kClasses);
    EXPECT_EQ(method_table.size(), 2 * kClasses);
    std::string printed = capture_stdout_of([&] {
        // Calls on_class_unload() directly, so that one capture takes the output of all the
        // classes instead of starting 20000 captures.
        for (vm_id c = 0; c < kClasses; ++c) on_class_unload(cls(0x10000000 + c));
    });
    // A removal line is 13 bytes: "~MI " is 4, the id 8 and the newline 1. With 40000 methods that
    // makes 520000 bytes, and the first 26 are the two lines of class 0.
    EXPECT_EQ(printed.size(), 2 * kClasses * 13);
    EXPECT_EQ(printed.substr(0, 26), "~MI 00800000\n~MI 00800001\n");
    EXPECT_TRUE(class_table.empty());
    EXPECT_TRUE(method_table.empty());
    EXPECT_TRUE(class_method_index.empty());
}

}  // namespace
}  // namespace orvik
