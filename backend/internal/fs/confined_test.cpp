/*
 * Runs the confined file-system calls against a real temporary directory tree and compares
 * results, error texts and what is left on disk afterwards. ConfinedTest builds a fresh tree with
 * a set of links for each test, and Root() opens the user root that most calls start from;
 * FilingTest adds uploads on top of that for the calls that take a source file. Refused calls are
 * mostly followed by a look at the folders beside the user root, since a correct error alone would
 * not show that nothing was created or changed there. The umask is shared by the whole process, so
 * the fixture sets it and the tests that change it put it back.
 */
#include "internal/fs/confined.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "internal/fs/ops.hpp"

namespace vandrel::fs {
namespace {

// A media root with alice's user root, the upload store, bob's folder beside it, and a
// folder outside the media root; alice's folder holds links of every kind.
class ConfinedTest : public ::testing::Test {
protected:
    // Folders come first, then files, then links. The links need no such order, because symlink
    // stores its target as text without looking it up, which is also what makes the dangling and
    // looping ones possible.
    void SetUp() override {
        // mkdtemp writes the chosen suffix over the X characters, so the template has to be a
        // writable array rather than a string literal.
        char tmpl[] = "/tmp/confined-test-XXXXXX";
        top_ = ::mkdtemp(tmpl);
        media_ = top_ + "/media";
        root_ = media_ + "/photos/alice";
        // Each outside folder gets exactly one entry below. ExpectOutsideUntouched counts on that,
        // so a second file added here needs a change there too.
        for (const char* d : {"/media/photos/alice/sub", "/media/.vandrel-tus", "/media/family/bob", "/outside"})
            std::filesystem::create_directories(top_ + d);
        Write(top_ + "/media/photos/alice/sub/inner.txt", "inner");
        Write(top_ + "/media/.vandrel-tus/0123abcd", "upload data");
        Write(top_ + "/media/family/bob/bob.txt", "bob");
        Write(top_ + "/outside/secret.txt", "secret");
        Link("sub", "in");                    // stays inside
        // Resolves to sub by way of the user root itself: ".." climbs from sub to the root and no
        // further, so it is still beneath it.
        Link("sub/../sub", "in_detour");      // inside, with a ".." that stays inside
        Link("../../.vandrel-tus", "store");  // the upload store
        // Has the same target as "store" but is absolute, so it is refused for its form before its
        // destination matters.
        Link(media_ + "/.vandrel-tus", "store_abs");
        Link("../../family/bob", "bob");  // a sibling user's folder
        Link(top_ + "/outside", "out");   // outside the media root
        Link("../../../../outside", "out_rel");
        Link("nowhere", "dangling");
        // The first ".." already climbs above the user root, so the refusal is an escape and not a
        // missing file, unlike "dangling".
        Link("../../../../nowhere-outside", "dangling_out");
        Link("loop", "loop");
        Link("loop_b", "loop_a");
        Link("loop_a", "loop_b");
        ::umask(022);
    }
    // Runs after a failed test too. The error_code overload keeps a failed cleanup from throwing,
    // and remove_all deletes links without following them.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(top_, ec);
    }

    // The temporary stream is closed at the end of the statement, so the content can be read by
    // the next one. An existing file is truncated.
    static void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
    // A relative target is read from the link's own folder, here the user root. A failed ASSERT
    // leaves just this helper; the calling test runs on, marked as failed.
    void Link(const std::string& target, const std::string& name) const {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0) << name;
    }
    // lstat looks at the entry itself, so a dangling link counts as existing. That lets the
    // removal tests see whether a link is really gone.
    static bool Exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    // A file that cannot be opened reads as "", so comparing with a non-empty text also catches a
    // file that has gone missing.
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Everything outside alice's folder that a confined call must leave alone.
    std::map<std::string, std::string> Outside() const {
        return {{top_ + "/media/.vandrel-tus/0123abcd", Read(top_ + "/media/.vandrel-tus/0123abcd")},
                {top_ + "/media/family/bob/bob.txt", Read(top_ + "/media/family/bob/bob.txt")},
                {top_ + "/outside/secret.txt", Read(top_ + "/outside/secret.txt")}};
    }
    // Contents alone would miss a file planted beside the known ones, so the number of entries in
    // each folder is checked as well.
    void ExpectOutsideUntouched() const {
        const std::map<std::string, std::string> want = {{top_ + "/media/.vandrel-tus/0123abcd", "upload data"},
                                                         {top_ + "/media/family/bob/bob.txt", "bob"},
                                                         {top_ + "/outside/secret.txt", "secret"}};
        EXPECT_EQ(Outside(), want);
        for (const char* d : {"/media/.vandrel-tus", "/media/family/bob", "/outside"}) {
            const auto entries =
                std::distance(std::filesystem::directory_iterator(top_ + d), std::filesystem::directory_iterator());
            EXPECT_EQ(entries, 1) << d << " gained or lost entries";
        }
        EXPECT_FALSE(Exists(top_ + "/nowhere-outside"));
    }
    // Uses EXPECT because an ASSERT returns without a value and cannot stand in a function that
    // returns one. A Dir cannot be copied, so it is moved out of the result.
    Dir Root() const {
        auto r = OpenUserRoot(media_, root_);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return std::move(r.value());
    }

    // top_ is the temporary directory, media_ the media root in it, and root_ alice's user root,
    // two levels below media_. The number of ".." in the relative links depends on that depth.
    std::string top_, media_, root_;
};

// Copies the names, which are views into the listing's buffer, and marks folders with a trailing
// "/", so that one comparison covers names, order and kind.
std::vector<std::string> Names(const Listing& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.entries) out.push_back(std::string(e.name) + (e.isDir ? "/" : ""));
    return out;
}

TEST_F(ConfinedTest, ListingFollowsLinksThatStayInsideOnly) {
    const Dir root = Root();
    struct Case {
        std::string rel;
        std::string want;  // "ok", "escape", or the error text after the path
    };
    // The name with a NUL inside is built with its length of 5, as the constructor would otherwise
    // stop at "sub". It must be refused: cut at the NUL it would name the existing folder "sub"
    // and list that instead.
    const std::vector<Case> cases = {
        {"", "ok"},
        {"sub", "ok"},
        {"in", "ok"},
        {"in_detour", "ok"},
        {"store", "escape"},
        {"store_abs", "escape"},
        {"bob", "escape"},
        {"out", "escape"},
        {"out_rel", "escape"},
        {"in/../bob", "escape"},  // not clean: never given by SafeJoin, refused all the same
        {"dangling", ": no such file or directory"},
        {"dangling_out", "escape"},
        {"loop", ": too many levels of symbolic links"},
        {"loop_a", ": too many levels of symbolic links"},
        {"sub/inner.txt", ": not a directory"},
        {"missing/deeper", ": no such file or directory"},
        {std::string("sub\0x", 5), ": invalid argument"},
        {std::string(300, 'x'), ": file name too long"},
    };
    for (const auto& c : cases) {
        auto got = List(root, c.rel);
        if (c.want == "ok") {
            EXPECT_TRUE(got.ok()) << c.rel << ": " << got.error().message;
        } else if (c.want == "escape") {
            ASSERT_FALSE(got.ok()) << c.rel;
            EXPECT_EQ(got.error().code, Code::Escapes) << c.rel << ": " << got.error().message;
        } else {
            ASSERT_FALSE(got.ok()) << c.rel;
            // The text carries the path as the caller gave it, not as resolved, so "loop_a" is
            // named even though the failure arises between two links.
            EXPECT_EQ(got.error().message, "open " + root_ + "/" + c.rel + c.want);
        }
    }
    auto in = List(root, "in");
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(Names(*in), std::vector<std::string>{"inner.txt"});
    // "inner" is five bytes, so the size is that of the file behind the link "in".
    EXPECT_EQ(in->entries[0].info.size, 5);
    // The root lists every link as what it is, and a link is no directory.
    auto top = List(root, "");
    ASSERT_TRUE(top.ok());
    // Byte order puts a name before its own extensions, so "in" precedes "in_detour" and "out"
    // precedes "out_rel". "sub/" is the one real folder and the one name with a slash.
    EXPECT_EQ(Names(*top),
              (std::vector<std::string>{"bob", "dangling", "dangling_out", "in", "in_detour", "loop", "loop_a",
                                        "loop_b", "out", "out_rel", "store", "store_abs", "sub/"}));
}

TEST_F(ConfinedTest, RenameNeverReachesThroughALinkThatLeads) {
    const Dir root = Root();
    struct Case {
        std::string from, to;
        bool escapes;
    };
    // In these cases the link is a middle element of a path and would have to be followed.
    // "out/new/deeper/planted" also has missing parents, which Rename makes before it moves
    // anything, so the making of folders must refuse as well.
    const std::vector<Case> cases = {
        {"store/0123abcd", "stolen", true},  // another upload's data into the folder
        {"store_abs/0123abcd", "stolen", true},   {"bob/bob.txt", "stolen", true},
        {"out/secret.txt", "stolen", true},       {"out_rel/secret.txt", "stolen", true},
        {"sub/inner.txt", "bob/planted", true},  // and out of it
        {"sub/inner.txt", "out/planted", true},   {"sub/inner.txt", "out/new/deeper/planted", true},
        {"sub/inner.txt", "store/planted", true}, {"sub/inner.txt", "dangling_out/planted", true},
    };
    for (const auto& c : cases) {
        auto r = Rename(root, c.from, c.to, DirMode{});
        ASSERT_FALSE(r.ok()) << c.from << " -> " << c.to;
        EXPECT_EQ(r.error().code == Code::Escapes, c.escapes) << r.error().message;
        ExpectOutsideUntouched();
        EXPECT_FALSE(Exists(root_ + "/stolen"));
        // Later cases use the same source again, so a refused rename must leave it where it was.
        EXPECT_EQ(Read(root_ + "/sub/inner.txt"), "inner");
    }
    // Links that stay inside lead as usual; a link itself moves as an entry.
    ASSERT_TRUE(Rename(root, "in/inner.txt", "in_detour/new/2024.01.01.Moved.txt", DirMode{}).ok());
    // Both links lead to sub, so the file moves from sub to sub/new, and the missing folder "new"
    // is made behind the link.
    EXPECT_EQ(Read(root_ + "/sub/new/2024.01.01.Moved.txt"), "inner");
    ASSERT_TRUE(Rename(root, "out", "sub/out_moved", DirMode{}).ok());
    // The moved link keeps its absolute target and still leads out from its new place, so listing
    // it is refused as before.
    EXPECT_EQ(List(root, "sub/out_moved").ok(), false);
    ExpectOutsideUntouched();
    // Through a dangling link nothing is made, inside or outside.
    auto dangling = Rename(root, "sub/new", "dangling/x", DirMode{});
    ASSERT_FALSE(dangling.ok());
    EXPECT_EQ(dangling.error().message,
              "rename " + root_ + "/sub/new " + root_ + "/dangling/x: no such file or directory");
    // Making a folder through the link must not create the link's missing target as a side effect.
    EXPECT_FALSE(Exists(root_ + "/nowhere"));
    // Never replaces, and names both paths.
    Write(root_ + "/a.txt", "a");
    Write(root_ + "/b.txt", "b");
    auto taken = Rename(root, "a.txt", "b.txt", DirMode{});
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message, "rename " + root_ + "/a.txt " + root_ + "/b.txt: file exists");
    EXPECT_EQ(taken.error().code, Code::Exists);
    EXPECT_EQ(Read(root_ + "/b.txt"), "b");
}

TEST_F(ConfinedTest, RemovalsTakeTheLinkNeverWhatItLeadsTo) {
    const Dir root = Root();
    // The link is a middle element here and the last one lies behind it, so both removals are
    // refused. Further down the same links are the last element and are removed themselves.
    for (const char* rel : {"store/0123abcd", "bob/bob.txt", "out/secret.txt", "out_rel/secret.txt"}) {
        auto plain = Remove(root, rel);
        ASSERT_FALSE(plain.ok()) << rel;
        EXPECT_EQ(plain.error().code, Code::Escapes) << plain.error().message;
        auto all = RemoveAll(root, rel);
        ASSERT_FALSE(all.ok()) << rel;
        EXPECT_EQ(all.error().code, Code::Escapes) << all.error().message;
    }
    ExpectOutsideUntouched();
    EXPECT_TRUE(Remove(root, "bob").ok());
    EXPECT_TRUE(RemoveAll(root, "out").ok());
    EXPECT_TRUE(RemoveAll(root, "store").ok());
    // A link to itself cannot be resolved at all, so this succeeds because the last element is not
    // followed.
    EXPECT_TRUE(RemoveAll(root, "loop").ok());
    EXPECT_TRUE(RemoveAll(root, "in").ok());
    EXPECT_FALSE(Exists(root_ + "/in"));
    EXPECT_EQ(Read(root_ + "/sub/inner.txt"), "inner");
    ExpectOutsideUntouched();
    // A tree with links in it goes, the links' targets stay.
    ASSERT_EQ(::symlink((top_ + "/outside").c_str(), (root_ + "/sub/deep_out").c_str()), 0);
    // The link sits inside the tree this time, so it is met while descending and has to be
    // unlinked there, not entered.
    EXPECT_TRUE(RemoveAll(root, "sub").ok());
    EXPECT_FALSE(Exists(root_ + "/sub"));
    ExpectOutsideUntouched();
    // Missing counts as removed for a recursive deletion only.
    EXPECT_TRUE(RemoveAll(root, "missing/deeper").ok());
    // Remove reports the missing entry that RemoveAll lets pass.
    EXPECT_EQ(Remove(root, "missing").error().message, "remove " + root_ + "/missing: no such file or directory");
}

TEST_F(ConfinedTest, MakeDirsStaysInsideAndMakesNothingOnARefusal) {
    const Dir root = Root();
    for (const char* rel : {"bob/new", "out/new/deeper", "store/new", "dangling_out/new", "out_rel/x"}) {
        auto made = MakeDirs(root, rel, DirMode{});
        ASSERT_FALSE(made.ok()) << rel;
        EXPECT_EQ(made.error().code, Code::Escapes) << made.error().message;
    }
    ExpectOutsideUntouched();
    auto through = MakeDirs(root, "in/made/here", DirMode{});
    ASSERT_TRUE(through.ok()) << through.error().message;
    // The path given back is the one asked for, through the link "in", while the folders
    // themselves appear under sub.
    EXPECT_EQ(through->path(), root_ + "/in/made/here");
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/sub/made/here").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    auto file = MakeDirs(root, "sub/inner.txt/x", DirMode{});
    ASSERT_FALSE(file.ok());
    // Names the element that stopped the call, "sub/inner.txt", and not the whole path asked for.
    EXPECT_EQ(file.error().message, "mkdir " + root_ + "/sub/inner.txt: not a directory");
    // Two bytes are added at a time until the length passes 4,096, which gives 4,098, and dropping
    // the last slash leaves 4,097. Each element is short, so the total length is what gets
    // refused.
    std::string tooDeep;
    while (tooDeep.size() <= kPathMax) tooDeep += "t/";
    tooDeep.pop_back();
    auto deep = MakeDirs(root, tooDeep, DirMode{});
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, "mkdir " + root_ + "/" + tooDeep + ": file name too long");
    // The length must be checked before the first folder is made; otherwise a long chain of "t"
    // folders would remain after the failure.
    EXPECT_FALSE(Exists(root_ + "/t"));
    const DirMode mode{};
    // The same limit holds for folders made on the way to a user root, and again nothing may be
    // left behind.
    EXPECT_FALSE(OpenUserRoot(media_, media_ + "/" + tooDeep, &mode).ok());
    EXPECT_FALSE(Exists(media_ + "/t"));
    auto dangling = MakeDirs(root, "dangling/x", DirMode{});
    ASSERT_FALSE(dangling.ok());
    EXPECT_EQ(dangling.error().message, "mkdir " + root_ + "/dangling: no such file or directory");
    EXPECT_FALSE(Exists(root_ + "/nowhere"));
}

TEST_F(ConfinedTest, ExactFolderModeIgnoresTheUmask) {
    const Dir root = Root();
    ::umask(077);
    // With the umask at 077, the exact mode must still arrive as 02775, set-group-ID bit included,
    // on both new folders. The plain 0755 below is reduced to 0700.
    ASSERT_TRUE(MakeDirs(root, "a/b", DirMode{02775, true}).ok());
    ASSERT_TRUE(MakeDirs(root, "c", DirMode{0755, false}).ok());
    ::umask(022);
    struct stat st {};
    for (const char* rel : {"/a", "/a/b"}) {
        ASSERT_EQ(::stat((root_ + rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 02775u) << rel;
    }
    ASSERT_EQ(::stat((root_ + "/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ConfinedTest, PathLimits) {
    const std::string name255(255, 'n');
    // Both limits are tried at their edges: an element of 255 bytes passes and one of 256 fails,
    // wherever it stands. The 4,095-byte string with three slashes would pass by length but has
    // elements of 2,699 and 1,094 bytes.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"a/b/c", true},
        {name255, true},
        {name255 + "/" + name255, true},
        {name255 + "n", false},
        {"a/" + name255 + "n/b", false},
        {std::string(4095, 'a').replace(100, 1, "/").replace(300, 1, "/").replace(3000, 1, "/"), false},
        {[] {
             std::string s;
             while (s.size() < 4094) s += "a/";
             // The loop stops at 4,094 bytes, which substr leaves whole, so this is a path just
             // under the limit.
             return s.substr(0, 4095);
         }(),
         true},
        {[] {
             std::string s;
             while (s.size() < 4096) s += "a/";
             // 4,096 bytes is the first length refused, since the terminating NUL would no longer
             // fit.
             return s.substr(0, 4096);
         }(),
         false},
        {[] {
             std::string s;
             for (int i = 0; i < 20000; ++i) s += "a/";
             return s;
         }(),
         false},
    };
    for (const auto& [path, ok] : cases) {
        auto r = CheckPathLimits(path);
        EXPECT_EQ(r.ok(), ok) << path.size() << " bytes";
        if (!r.ok()) {
            // The bare reason without a path: callers put the operation and the path in front, as
            // the "mkdir" text for a path that is too long shows.
            EXPECT_EQ(r.error().message, "file name too long");
            EXPECT_EQ(r.error().code, Code::TooLarge);
        }
    }
}

TEST_F(ConfinedTest, DeepPathsAndDeepTreesTakeNoStackAndFewDescriptors) {
    const Dir root = Root();
    // The length grows 1, 3, 5 and so on, and the loop ends at 4,095 bytes, the longest path the
    // limit allows.
    std::string deep;
    while (deep.size() + 2 < kPathMax) deep += deep.empty() ? "d" : "/d";  // 2,047 elements
    auto made = MakeDirs(root, deep, DirMode{});
    ASSERT_TRUE(made.ok()) << made.error().message;
    // Nest it three times deeper than any path can name, as repeated renames would.
    for (int i = 0; i < 2; ++i) {
        // Each round moves the present tree aside as "nest", builds a fresh chain of full length
        // and hangs "nest" at its end. Two rounds on top of the first chain give the threefold
        // depth.
        ASSERT_TRUE(Rename(root, "d", "nest", DirMode{}).ok());
        auto leaf = MakeDirs(root, deep, DirMode{});
        ASSERT_TRUE(leaf.ok());
        // Uses the descriptors of both folders, because the path of the new leaf with "/nest"
        // added would be over the limit.
        ASSERT_EQ(::renameat(root.fd(), "nest", leaf->fd(), "nest"), 0);
    }
    // open gives the lowest free number. If the removal left a descriptor open it would occupy
    // this one, and the second open would return a higher number. The Dir in made stays open
    // across both, so it does not disturb the comparison.
    const int before = ::open("/dev/null", O_RDONLY);
    ::close(before);
    auto removed = RemoveAll(root, "d");
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_FALSE(Exists(root_ + "/d"));
    const int after = ::open("/dev/null", O_RDONLY);
    ::close(after);
    EXPECT_EQ(before, after) << "descriptors left open";
}

TEST_F(ConfinedTest, UserRootIsResolvedBeneathTheMediaRoot) {
    // Here the links stand at the place of a user root: eve's leads out of the media root, carl's
    // to bob's folder within it.
    ASSERT_EQ(::symlink((top_ + "/outside").c_str(), (media_ + "/photos/eve").c_str()), 0);
    ASSERT_EQ(::symlink("../family/bob", (media_ + "/photos/carl").c_str()), 0);
    auto eve = OpenUserRoot(media_, media_ + "/photos/eve");
    ASSERT_FALSE(eve.ok());
    EXPECT_EQ(eve.error().code, Code::Escapes) << eve.error().message;
    const DirMode mode{};
    // With create the refusal must come before "sub" is made, or it would appear in the outside
    // folder, where the count of entries would show it.
    auto eveMade = OpenUserRoot(media_, media_ + "/photos/eve/sub", &mode);
    ASSERT_FALSE(eveMade.ok());
    EXPECT_EQ(eveMade.error().code, Code::Escapes);
    ExpectOutsideUntouched();
    // A link that stays beneath the media root is the operator's to make.
    auto carl = OpenUserRoot(media_, media_ + "/photos/carl");
    ASSERT_TRUE(carl.ok()) << carl.error().message;
    EXPECT_TRUE(List(*carl, "").ok());
    auto missing = OpenUserRoot(media_, media_ + "/photos/dora");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "open " + media_ + "/photos/dora: no such file or directory");
    ASSERT_TRUE(OpenUserRoot(media_, media_ + "/photos/dora", &mode).ok());
    EXPECT_TRUE(Exists(media_ + "/photos/dora"));
    // A path that does not lie beneath the media root fails as an escape although the folder
    // exists.
    EXPECT_EQ(OpenUserRoot(media_, top_ + "/outside").error().code, Code::Escapes);
    EXPECT_TRUE(OpenUserRoot(media_, media_).ok());
}

// Adds a source of uploads and a filing call with fixed names to the tree of ConfinedTest. n_
// numbers the uploads, so several can exist side by side in one test.
class FilingTest : public ConfinedTest {
protected:
    std::string Upload(const std::string& content) {
        // A store of its own, so that the one beside the user root stays as it was.
        std::filesystem::create_directories(media_ + "/.filing-store");
        const std::string src = media_ + "/.filing-store/up" + std::to_string(n_++);
        // The mode is set by chmod afterwards, which the umask does not touch, so each upload has
        // exactly 0664 under any umask a test sets.
        Write(src, content);
        ::chmod(src.c_str(), 0664);
        return src;
    }
    // Files under at most three names: 2024.01.01.A.jpg, then the same with _2 and with _3 before
    // the extension.
    Result<std::string> File(const std::string& src, const std::string& rel, std::optional<unsigned> fileMode = {},
                             DirMode dirMode = {}) {
        const auto names = [](int n) {
            return n == 1 ? std::string("2024.01.01.A.jpg") : "2024.01.01.A_" + std::to_string(n) + ".jpg";
        };
        return FileInto(media_, root_, rel, src, names, 3, dirMode, fileMode);
    }
    int n_ = 0;
};

TEST_F(FilingTest, ALinkAsSubFolderNeverFilesOutside) {
    for (const char* rel : {"out", "out/new", "bob", "store", "store_abs", "out_rel", "dangling_out"}) {
        const std::string src = Upload("data");
        auto filed = File(src, rel);
        ASSERT_FALSE(filed.ok()) << rel;
        EXPECT_EQ(filed.error().code, Code::Escapes) << rel << ": " << filed.error().message;
        // A refused filing must leave the upload in its store, or its data would be lost.
        EXPECT_EQ(Read(src), "data");
    }
    ExpectOutsideUntouched();
    const std::string src = Upload("inside");
    auto filed = File(src, "in/2024");
    ASSERT_TRUE(filed.ok()) << filed.error().message;
    // The result keeps the link "in" as given, while the file itself lies under sub.
    EXPECT_EQ(*filed, "in/2024/2024.01.01.A.jpg");
    EXPECT_EQ(Read(root_ + "/sub/2024/2024.01.01.A.jpg"), "inside");
}

TEST_F(FilingTest, NamesTakenGetSuffixesAndAFolderInTheWayFails) {
    // Each upload holds the name it is expected to get as its content, so the reads also show that
    // no earlier file was replaced.
    for (const char* want : {"2024.01.01.A.jpg", "2024.01.01.A_2.jpg", "2024.01.01.A_3.jpg"}) {
        auto filed = File(Upload(want), "");
        ASSERT_TRUE(filed.ok()) << filed.error().message;
        EXPECT_EQ(*filed, want);
        EXPECT_EQ(Read(root_ + "/" + want), want);
    }
    const std::string src = Upload("fourth");
    auto full = File(src, "");
    ASSERT_FALSE(full.ok());
    // With all three names taken, the error names the last one tried.
    EXPECT_EQ(full.error().message, "rename " + src + " " + root_ + "/2024.01.01.A_3.jpg: file exists");
    EXPECT_EQ(full.error().code, Code::Exists);
    // A folder holds the first name here. It ends the search at once, although the _2 name is
    // free, so the error names the first.
    ASSERT_TRUE(std::filesystem::create_directories(root_ + "/f/2024.01.01.A.jpg"));
    auto folder = File(src, "f");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message, "rename " + src + " " + root_ + "/f/2024.01.01.A.jpg: file exists");
    const std::string longDir(300, 'x');
    auto tooLong = File(src, longDir);
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().message,
              "rename " + src + " " + root_ + "/" + longDir + "/2024.01.01.A.jpg: file name too long");
    // The long name must not be cut to 255 bytes and made as a folder.
    EXPECT_FALSE(Exists(root_ + "/" + longDir.substr(0, 255)));
    EXPECT_EQ(Read(src), "fourth");
}

TEST_F(FilingTest, ModesAreAppliedExactlyWhenSet) {
    ::umask(027);
    auto plain = File(Upload("p"), "plain/dir");
    ASSERT_TRUE(plain.ok());
    auto exact = File(Upload("e"), "exact/dir", 0640u, DirMode{0775, true});
    ASSERT_TRUE(exact.ok());
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/plain/dir").c_str(), &st), 0);
    // The default 0755 under umask 027 loses the group's write bit and all bits of others, which
    // leaves 0750.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((root_ + "/plain/dir/2024.01.01.A.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);  // as the store made it
    // Both levels are checked, as the exact mode has to reach each folder made on the way, not
    // just the last.
    for (const char* d : {"/exact", "/exact/dir"}) {
        ASSERT_EQ(::stat((root_ + d).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0775u) << d;
    }
    ASSERT_EQ(::stat((root_ + "/exact/dir/2024.01.01.A.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A folder with files under the same base name and beside it; only the base name and its
// suffixes count, only a regular file's bytes, read to the end.
TEST_F(FilingTest, IdenticalBytesAreFoundUnderTheSameNameOrItsSuffixes) {
    // 200 << 10 is 204,800 bytes. The second text differs in its last byte alone, so a comparison
    // that stops early would wrongly take the two as equal.
    const std::string big(200 << 10, 'b');
    std::string bigOther = big;
    bigOther.back() = 'c';
    // A folder under an accepted name must be passed over, since it has no bytes to compare.
    std::filesystem::create_directories(root_ + "/dup/2024.01.01.A_7.jpg");
    Write(root_ + "/dup/2024.01.01.A.jpg", "same bytes");
    Write(root_ + "/dup/2024.01.01.A_2.jpg", "differs at the end");
    Write(root_ + "/dup/2024.01.01.A_3.jpg", "third");
    Write(root_ + "/dup/2024.01.01.B.jpg", "other name");
    // An accepted name that links to a file under a name that is not accepted. Uploading "other
    // name" must find nothing, so the link may not count as the file it leads to.
    ASSERT_EQ(::symlink("2024.01.01.B.jpg", (root_ + "/dup/2024.01.01.A_4.jpg").c_str()), 0);
    Write(root_ + "/dup/2024.01.01.A_6.jpg", big);
    const auto matches = [](std::string_view name) {
        return name == "2024.01.01.A.jpg" || (name.starts_with("2024.01.01.A_") && name.ends_with(".jpg"));
    };
    struct Case {
        const char* name;
        std::string upload;
        const char* folder;
        std::optional<std::string> found;
    };
    // "same bytes", "same bytez" and "other name" are all ten bytes long, so their sizes match and
    // the contents have to decide.
    const Case cases[] = {
        {"the name itself", "same bytes", "dup", "2024.01.01.A.jpg"},
        {"a suffix past one that differs", "third", "dup", "2024.01.01.A_3.jpg"},
        {"same size, last byte differs", "same bytez", "dup", std::nullopt},
        {"the same bytes under another name", "other name", "dup", std::nullopt},
        {"several chunks, all equal", big, "dup", "2024.01.01.A_6.jpg"},
        {"several chunks, the last differs", bigOther, "dup", std::nullopt},
        {"a folder that does not exist", "same bytes", "nope", std::nullopt},
        {"the user root, which holds none of the names", "same bytes", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = Upload(c.upload);
        const auto got = FindIdentical(media_, root_, c.folder, src, matches);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, c.found);
        // The search must leave the source as it was, whether or not a match was found.
        EXPECT_EQ(Read(src), c.upload);
    }
    for (const char* rel : {"out", "bob", "out_rel"}) {
        // The upload equals the outside secret.txt and every name is accepted, so confinement
        // alone stands between this call and a match.
        const auto got = FindIdentical(media_, root_, rel, Upload("secret"), [](std::string_view) { return true; });
        ASSERT_FALSE(got.ok()) << rel;
        EXPECT_EQ(got.error().code, Code::Escapes) << rel << ": " << got.error().message;
    }
    const auto noSource = FindIdentical(media_, root_, "dup", top_ + "/none", matches);
    ASSERT_FALSE(noSource.ok());
    EXPECT_EQ(noSource.error().message, "open " + top_ + "/none: no such file or directory");
}

TEST_F(FilingTest, AMissingUserRootIsMadeBeneathTheMediaRoot) {
    // Removes the user root itself, so filing has to make it again before it can place anything.
    // An empty folder name files straight into it.
    ASSERT_EQ(::system(("rm -rf " + root_).c_str()), 0);
    auto filed = File(Upload("again"), "");
    ASSERT_TRUE(filed.ok()) << filed.error().message;
    EXPECT_EQ(Read(root_ + "/2024.01.01.A.jpg"), "again");
}

TEST_F(ConfinedTest, WriteFileAtNeverWritesThroughALink) {
    const Dir root = Root();
    ASSERT_EQ(::symlink((top_ + "/outside/secret.txt").c_str(), (root_ + "/TEST.txt").c_str()), 0);
    auto r = WriteFileAt(root, "TEST.txt", "ok\n", 0644);
    ASSERT_FALSE(r.ok());
    // The link's target exists and is writable, so following it would overwrite the file; the
    // system's text for a link loop is what refusing to follow gives.
    EXPECT_EQ(r.error().message, "open " + root_ + "/TEST.txt: too many levels of symbolic links");
    ExpectOutsideUntouched();
    EXPECT_TRUE(WriteFileAt(root, "TEST2.txt", "ok\n", 0644).ok());
    EXPECT_EQ(Read(root_ + "/TEST2.txt"), "ok\n");
    // A FIFO without a reader would hold the open for ever, one with a reader the write.
    ASSERT_EQ(::mkfifo((root_ + "/TEST3.txt").c_str(), 0600), 0);
    auto fifo = WriteFileAt(root, "TEST3.txt", "ok\n", 0644);
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().message, "open " + root_ + "/TEST3.txt: no such device or address");
    // O_NONBLOCK lets the reading end open without a writer. With a reader present an open for
    // writing could succeed, yet the same refusal is expected, so the outcome must not depend on
    // who holds the FIFO.
    const int reader = ::open((root_ + "/TEST3.txt").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fifo = WriteFileAt(root, "TEST3.txt", "ok\n", 0644);
    ::close(reader);
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().message, "open " + root_ + "/TEST3.txt: no such device or address");
}

}  // namespace
}  // namespace vandrel::fs
