/*
 * Writes three seeded, generated byte sequences as raw files under /tmp/dfl/in/, a directory that
 * must exist beforehand, and asserts nothing about them.
 */
#include <gtest/gtest.h>
#include "compress/deflate_support.h"
TEST(ZzDump, Dump) {
  auto w = [](const char* n, const deflate_test::Bytes& b) { FILE* f = fopen((std::string("/tmp/dfl/in/") + n).c_str(), "wb"); fwrite(b.data(),1,b.size(),f); fclose(f); };
  w("text200000s2", deflate_test::text_bytes(200000, 2000 + 200000));
  w("skewed65536s1", deflate_test::skewed_bytes(65536, 1000 + 65536));
  w("binary65536s2", deflate_test::binary_bytes(65536, 2000 + 65536));
}
