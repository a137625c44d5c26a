// The entry points of libresource.so, bound by name from the built library
// as libkesthub.so binds them, over archives made here with libzip.
#include "siblings/resource/resource.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "win32/test_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Api {
  CreateResourceLoaderApiFn create;
  ValidResourceLoaderApiFn valid;
  StringResourceLoaderApiFn string;
  FreeResourceLoaderApiFn free;
  InitResourceDataFileApiFn initData;
  CloseResourceDataFileApiFn closeData;
  OpenResourceFileExtApiFn openExt;
  OpenResourceFileZipApiFn openZip;
  CloseResourceFileApiFn close;
  ReadResourceFileApiFn read;
  RewindResourceFileApiFn rewind;
  SizeResourceFileApiFn size;
  GetResourceFileErrorApiFn error;
};

// The slot's type decides the cast, so it must match the exported function: dlsym looks at the
// name only.
template <typename T>
void Bind(void* library, const char* name, T& slot) {
  slot = reinterpret_cast<T>(dlsym(library, name));
  ASSERT_NE(slot, nullptr) << name;
}

// Widens char by char, which is right for ASCII only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Little-endian: 50 4b 03 04 reads as 0x04034b50. The top byte is cast first because shifting it
// as an int could reach the sign bit.
uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The table {"plugins_key": "Software\Tolvend\Kestrum\Plugins"}, version 1.
Bytes SmallTable() {
  std::string value = "Software\\Tolvend\\Kestrum\\Plugins";
  Bytes doc = {'B', 'X', 'M', 'L', 1, 1, 0x00, 8};
  for (char c : std::string("resource")) doc.push_back(static_cast<uint8_t>(c));
  // No attributes and two texts, hence one child; the first text is empty, then id 1 is defined
  // with a 6-byte name.
  doc.insert(doc.end(), {0x00, 0x02, 0x00, 0x01, 6});
  for (char c : std::string("string")) doc.push_back(static_cast<uint8_t>(c));
  doc.insert(doc.end(), {0x01, 0x02, 4, 'n', 'a', 'm', 'e', 11});
  for (char c : std::string("plugins_key")) doc.push_back(static_cast<uint8_t>(c));
  // The length is written as a single byte, so the value must stay below 128 bytes; it has 32.
  doc.insert(doc.end(), {0x01, static_cast<uint8_t>(value.size())});
  for (char c : value) doc.push_back(static_cast<uint8_t>(c));
  doc.push_back(0x00);
  return doc;
}

// Each test loads the library and builds an archive holding a 5000-byte message and a small table.
// Tests that need damaged input copy this archive's bytes and change them.
class ResourceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test; RTLD_LOCAL
    // keeps the library's names out of the global scope, so they have to be fetched through dlsym.
    library_ = dlopen(RESOURCE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    Bind(library_, "CreateResourceLoaderApi", api_.create);
    Bind(library_, "ValidResourceLoaderApi", api_.valid);
    Bind(library_, "StringResourceLoaderApi", api_.string);
    Bind(library_, "FreeResourceLoaderApi", api_.free);
    Bind(library_, "InitResourceDataFileApi", api_.initData);
    Bind(library_, "CloseResourceDataFileApi", api_.closeData);
    Bind(library_, "OpenResourceFileExtApi", api_.openExt);
    Bind(library_, "OpenResourceFileZipApi", api_.openZip);
    Bind(library_, "CloseResourceFileApi", api_.close);
    Bind(library_, "ReadResourceFileApi", api_.read);
    Bind(library_, "RewindResourceFileApi", api_.rewind);
    Bind(library_, "SizeResourceFileApi", api_.size);
    Bind(library_, "GetResourceFileErrorApi", api_.error);

    message_.resize(5000);
    // The i / 13 term stops the bytes from repeating every 256: index 0 holds 0 and index 256
    // holds 19, so data read from the wrong offset shows up.
    for (size_t i = 0; i < message_.size(); ++i) message_[i] = static_cast<uint8_t>(i * 7 + i / 13);
    archive_ = dir_ + "/plain.zip";
    MakeArchive(archive_, {{"kesthub.msg", message_}, {"kesthub.xml", SmallTable()}});
  }
  void TearDown() override {
    // Google Test runs TearDown even after a fatal failure in SetUp, when library_ may still be
    // null.
    if (library_ != nullptr) dlclose(library_);
  }

  static void MakeArchive(const std::string& path,
                          const std::vector<std::pair<std::string, Bytes>>& members) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (auto& [name, data] : members) {
      // The final 0 leaves the buffer with the caller, and libzip reads it when zip_close writes
      // the archive, so `members` must outlive that call.
      zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
      ASSERT_NE(source, nullptr);
      zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(index, 0);
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
  }

  RESOURCE_HANDLE OpenZip(const std::string& path, const std::string& member,
                          RESOURCE_HANDLE dataFile = 0) {
    // A failed open must overwrite this with 0; the check below ties success to a non-zero handle
    // and failure to 0.
    RESOURCE_HANDLE file = 0xdead;
    std::u16string widePath = Wide(path), wideMember = Wide(member);
    BOOL ok = api_.openZip(&file, widePath.c_str(), wideMember.c_str(), dataFile);
    EXPECT_EQ(ok != FALSE, file != 0) << path << " " << member;
    return file;
  }

  Bytes ReadAll(RESOURCE_HANDLE file, DWORD chunk) {
    Bytes out;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
      // Larger than the chunks used here, so a read that leaves it untouched fails the check
      // below. The end is a successful read of 0 bytes, so chunk must not be 0.
      DWORD count = 0xffff;
      EXPECT_TRUE(api_.read(file, buffer.data(), chunk, &count));
      if (count == 0) return out;
      EXPECT_LE(count, chunk);
      out.insert(out.end(), buffer.begin(), buffer.begin() + count);
    }
  }

  // The calling thread's last error record, as {code, token}.
  std::pair<uint32_t, std::string> LastError(RESOURCE_HANDLE file = 0) {
    std::vector<uint8_t> buffer(RESOURCE_ERROR_BUFFER_SIZE);
    if (!api_.error(file, buffer.data())) return {0, ""};
    EXPECT_EQ(buffer[0], 0x01);
    uint32_t code = U32(&buffer[1]);
    // The text starts after the version byte and three 32-bit numbers, 1 + 12 = 13. Without a
    // token the byte after the text is the end byte 0, which reads as an empty field name and
    // leaves the token empty.
    const char* text = reinterpret_cast<const char*>(&buffer[13]);
    const char* field = text + std::strlen(text) + 1;
    std::string token;
    // field[6] comes after the six bytes of `token` and its NUL; the value starts one further on.
    if (std::strcmp(field, "token") == 0 && field[6] == 'A') token = field + 7;
    return {code, token};
  }

  void* library_ = nullptr;
  Api api_{};
  Win32Testing::TemporaryFolder place_{"resource_test"};
  // Initialised from place_, so it must stay declared after it: members are initialised in
  // declaration order.
  const std::string dir_ = place_.Dir();
  std::string archive_;
  Bytes message_;
};

TEST_F(ResourceApiTest, ReadsSizesAndRewindsAMember) {
  RESOURCE_HANDLE file = OpenZip(archive_, "kesthub.msg");
  ASSERT_NE(file, 0u);
  ULONGLONG size = 0;
  ASSERT_TRUE(api_.size(file, &size));
  EXPECT_EQ(size, message_.size());
  // 333 does not divide 5000 (15 * 333 = 4995), so a short read near the end is covered; after the
  // rewind the buffer is larger than the whole member.
  EXPECT_EQ(ReadAll(file, 333), message_);
  ASSERT_TRUE(api_.rewind(file));
  EXPECT_EQ(ReadAll(file, 8192), message_);
  api_.close(file);
}

TEST_F(ResourceApiTest, ExtOpensByNarrowMemberName) {
  RESOURCE_HANDLE file = 0;
  std::u16string path = Wide(archive_);
  ASSERT_TRUE(api_.openExt(&file, path.c_str(), "kesthub.xml", 0));
  EXPECT_EQ(ReadAll(file, 64), SmallTable());
  api_.close(file);
}

TEST_F(ResourceApiTest, OpenFailuresReportErrors) {
  Bytes archive = ReadFile(archive_);
  WriteFile(dir_ + "/not_a_zip", Bytes(600, 'x'));
  // The first half lacks the end record that closes a zip archive; the next file loses only that
  // record's last byte.
  WriteFile(dir_ + "/no_directory", Bytes(archive.begin(), archive.begin() + archive.size() / 2));
  WriteFile(dir_ + "/last_byte_lost", Bytes(archive.begin(), archive.end() - 1));
  WriteFile(dir_ + "/empty", Bytes());
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so
  // such an open would hang the test.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // The token names what failed: the member when the archive itself could be opened, otherwise the
  // path.
  struct Case {
    const char* name;
    std::string path;
    std::string member;
    std::string token;
  } cases[] = {
      {"missing member", archive_, "absent.msg", "absent.msg"},
      {"member name differs in case", archive_, "KESTHUB.MSG", "KESTHUB.MSG"},
      {"missing file", dir_ + "/absent.zip", "kesthub.msg", dir_ + "/absent.zip"},
      {"not an archive", dir_ + "/not_a_zip", "kesthub.msg", dir_ + "/not_a_zip"},
      {"truncated archive", dir_ + "/no_directory", "kesthub.msg", dir_ + "/no_directory"},
      {"last byte lost", dir_ + "/last_byte_lost", "kesthub.msg", dir_ + "/last_byte_lost"},
      {"empty file", dir_ + "/empty", "kesthub.msg", dir_ + "/empty"},
      {"a folder", dir_, "kesthub.msg", dir_},
      {"a FIFO, which must not block", dir_ + "/fifo", "kesthub.msg", dir_ + "/fifo"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(OpenZip(c.path, c.member), 0u) << c.name;
    auto [code, token] = LastError();
    EXPECT_EQ(code, 0x40011u) << c.name;
    EXPECT_EQ(token, c.token) << c.name;
  }
}

TEST_F(ResourceApiTest, DamagedMembersAreRefused) {
  const Bytes good = ReadFile(archive_);
  ASSERT_EQ(U32(&good[0]), 0x04034b50u);
  // The first local header is that of kesthub.msg, which was added first: 30 fixed bytes, then a
  // name and an extra field whose lengths stand at 26 and 28.
  const size_t dataStart = 30 + (good[26] | good[27] << 8) + (good[28] | good[29] << 8);
  const uint32_t compressed = U32(&good[18]);
  size_t central = 0;
  // Searches backwards, as the central directory stands near the end of the archive. An entry's
  // name starts at 46, so byte 54 is the `m` of `.msg`, which tells this entry from that of
  // kesthub.xml.
  for (size_t i = good.size() - 22; i-- > 0;) {
    if (U32(&good[i]) == 0x02014b50 && good[i + 46] == 'k' && good[i + 54] == 'm') {
      central = i;
      break;
    }
  }
  ASSERT_NE(central, 0u);
  // The size stands in the local header (at 22) and in the central entry (at 24). Both are
  // changed, so the copies agree with each other and only the data contradicts them.
  auto declared = [&](uint32_t size) {
    Bytes damaged = good;
    PutU32(&damaged[22], size);
    PutU32(&damaged[central + 24], size);
    return damaged;
  };
  Bytes flipped = good;
  flipped[dataStart + compressed / 2] ^= 0x10;
  // Both copies of the checksum get the same wrong value, as with the size.
  Bytes crc = good;
  crc[14] ^= 1;
  crc[central + 16] ^= 1;
  struct Case {
    const char* name;
    Bytes archive;
  } cases[] = {
      {"bit flip in the data", flipped},
      {"wrong CRC", crc},
      {"declared one byte short", declared(static_cast<uint32_t>(message_.size() - 1))},
      {"declared one byte long", declared(static_cast<uint32_t>(message_.size() + 1))},
      {"declared beyond the limit", declared(0x7fffffff)},
  };
  for (auto& c : cases) {
    std::string path = dir_ + "/damaged.zip";
    WriteFile(path, c.archive);
    // The damage has to be found by the open, not by a later read.
    EXPECT_EQ(OpenZip(path, "kesthub.msg"), 0u) << c.name;
    EXPECT_EQ(LastError().first, 0x40011u) << c.name;
  }
}

TEST_F(ResourceApiTest, UnknownHandlesAndMissingArgumentsAreRefused) {
  uint8_t buffer[16];
  // These start non-zero so that the checks below show a failed call setting them to 0.
  DWORD count = 5;
  ULONGLONG size = 5;
  for (RESOURCE_HANDLE handle : {0u, 12345u}) {
    EXPECT_FALSE(api_.read(handle, buffer, sizeof buffer, &count)) << handle;
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(api_.rewind(handle)) << handle;
    EXPECT_FALSE(api_.size(handle, &size)) << handle;
    EXPECT_EQ(size, 0u);
    api_.close(handle);
    EXPECT_FALSE(api_.valid(handle));
    EXPECT_EQ(api_.string(handle, "plugins_key"), nullptr);
    api_.free(handle);
  }
  EXPECT_FALSE(api_.openZip(nullptr, u"x", u"y", 0));
  RESOURCE_HANDLE file = 7;
  EXPECT_FALSE(api_.openZip(&file, nullptr, u"kesthub.msg", 0));
  EXPECT_EQ(file, 0u);
  std::u16string path = Wide(archive_);
  EXPECT_FALSE(api_.openExt(&file, path.c_str(), nullptr, 0));
  // A high surrogate with no partner is not valid UTF-16 and has no UTF-8 form.
  const char16_t lone[] = {u'a', 0xD800, 0};
  EXPECT_FALSE(api_.openZip(&file, lone, u"kesthub.msg", 0));

  file = OpenZip(archive_, "kesthub.msg");
  ASSERT_NE(file, 0u);
  EXPECT_FALSE(api_.read(file, buffer, sizeof buffer, nullptr));
  EXPECT_EQ(LastError(file).first, 0x40001u);
  // A null buffer is refused when bytes are asked for, but allowed for a read of 0 bytes.
  EXPECT_FALSE(api_.read(file, nullptr, 4, &count));
  EXPECT_TRUE(api_.read(file, nullptr, 0, &count));
  EXPECT_EQ(count, 0u);
  api_.close(file);
  EXPECT_FALSE(api_.read(file, buffer, sizeof buffer, &count));
}

TEST_F(ResourceApiTest, LoaderAnswersResourceStrings) {
  RESOURCE_HANDLE loader = 0;
  std::u16string path = Wide(archive_);
  ASSERT_TRUE(api_.create(&loader, path.c_str(), "kesthub.xml", 0));
  ASSERT_NE(loader, 0u);
  EXPECT_TRUE(api_.valid(loader));
  const char16_t* value = api_.string(loader, "plugins_key");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::u16string(value), u"Software\\Tolvend\\Kestrum\\Plugins");
  EXPECT_EQ(api_.string(loader, "path_value"), nullptr);
  EXPECT_EQ(api_.string(loader, nullptr), nullptr);
  api_.free(loader);
  EXPECT_FALSE(api_.valid(loader));
  EXPECT_EQ(api_.string(loader, "plugins_key"), nullptr);
}

TEST_F(ResourceApiTest, LoaderOfAMissingOrMalformedTableHasNoHandle) {
  std::u16string path = Wide(archive_);
  struct Case {
    const char* name;
    const char* member;
  } cases[] = {{"missing table", "absent.xml"}, {"not a table", "kesthub.msg"}};
  for (auto& c : cases) {
    RESOURCE_HANDLE loader = 99;
    EXPECT_FALSE(api_.create(&loader, path.c_str(), c.member, 0)) << c.name;
    EXPECT_EQ(loader, 0u) << c.name;
    // The member name is expected for both failures. The table parser itself sets no token, so the
    // loader has to add it.
    auto [code, token] = LastError();
    EXPECT_EQ(code, 0x40011u) << c.name;
    EXPECT_EQ(token, c.member) << c.name;
  }
}

TEST_F(ResourceApiTest, DataFileHandlesAreCheckedByTheOpens) {
  RESOURCE_HANDLE dataFile = api_.initData();
  ASSERT_NE(dataFile, 0u);
  RESOURCE_HANDLE file = OpenZip(archive_, "kesthub.msg", dataFile);
  EXPECT_NE(file, 0u);
  api_.close(file);
  api_.closeData(dataFile);
  // The same open succeeded above, so the closed data file handle is what makes it fail.
  EXPECT_EQ(OpenZip(archive_, "kesthub.msg", dataFile), 0u);
  EXPECT_EQ(LastError().first, 0x40011u);
}

TEST_F(ResourceApiTest, ThreadsOpenReadAndCloseTogether) {
  // Under the sanitizers this shows the handle tables safe for concurrent
  // opens, lookups and closes.
  RESOURCE_HANDLE loader = 0;
  std::u16string path = Wide(archive_);
  ASSERT_TRUE(api_.create(&loader, path.c_str(), "kesthub.xml", 0));
  std::vector<std::thread> threads;
  // One int per thread, so the threads can write without a lock; the main thread reads them after
  // the joins.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        RESOURCE_HANDLE file = 0;
        if (!api_.openExt(&file, path.c_str(), "kesthub.msg", 0)) continue;
        std::vector<uint8_t> data(message_.size());
        DWORD count = 0;
        // The buffer is exactly as large as the member, so one read must deliver all of it.
        bool same = api_.read(file, data.data(), static_cast<DWORD>(data.size()), &count) &&
                    count == data.size() && data == message_ &&
                    api_.string(loader, "plugins_key") != nullptr;
        api_.close(file);
        good[t] += same ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(good[t], 25) << "thread " << t;
  api_.free(loader);
}

}  // namespace
