/*
 * Pins down how names resolve in a bundle and how its directories are listed. Small bundles
 * written in place cover derived directories and exact matching; the embedded web bundle is
 * checked only for what holds whatever files it has.
 */
#include "internal/assets/bundle.hpp"

#include <gtest/gtest.h>

namespace vandrel::assets {
namespace {

// node must refer to a directory, since its listing is dereferenced here.
std::vector<std::pair<std::string, bool>> Entries(const Node& node) {
    std::vector<std::pair<std::string, bool>> out;
    for (const DirEntry& e : *node.dir) out.emplace_back(e.name, e.dir);
    return out;
}

TEST(BundleTest, EmptyBundleHasNoRoot) {
    Bundle empty;
    EXPECT_TRUE(empty.Empty());
    Node root = empty.Lookup("/");
    EXPECT_EQ(root.file, nullptr);
    EXPECT_EQ(root.dir, nullptr);
}

TEST(BundleTest, DirectoriesComeFromFilePaths) {
    Bundle b{{"index.html", "home"}, {"a/b/c.txt", "c"}, {"a/z.txt", "z"}, {"a/b/d.txt", "d"}};

    using E = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(Entries(b.Lookup("/")), (E{{"a", true}, {"index.html", false}}));
    EXPECT_EQ(Entries(b.Lookup("/a")), (E{{"b", true}, {"z.txt", false}}));
    EXPECT_EQ(Entries(b.Lookup("/a/b")), (E{{"c.txt", false}, {"d.txt", false}}));

    Node file = b.Lookup("/a/b/d.txt");
    ASSERT_NE(file.file, nullptr);
    EXPECT_EQ(file.file->data, "d");
    EXPECT_EQ(file.dir, nullptr);
}

TEST(BundleTest, NamesMatchExactly) {
    Bundle b{{"a/b.txt", "x"}};
    // Lookup does not clean its argument, so "/a/" misses although "/a" exists.
    for (const char* name : {"/a/", "a", "/A", "/a/b.txt/", "/a/b", "/b.txt"}) {
        Node n = b.Lookup(name);
        EXPECT_TRUE(n.file == nullptr && n.dir == nullptr) << name;
    }
}

TEST(BundleTest, WebBundleLoads) {
    const Bundle& web = WebBundle();
    EXPECT_EQ(&web, &WebBundle());
    // A root directory exists exactly when there is at least one file, so this holds for an empty
    // bundle too.
    EXPECT_EQ(web.Empty(), web.Lookup("/").dir == nullptr);
}

}  // namespace
}  // namespace vandrel::assets
