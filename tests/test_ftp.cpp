// The FTP part of the run-time layer against a real FTP server.
#include "ftpserver.h"
#include "testenv.h"

#include "platform/ftp.h"
#include "platform/testapi.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Search pattern with doubled slashes and a wildcard; the find cases show that the ".zip" ending
// is matched without regard to case and must close the name.
const char kSearch[] = "//public//VIZAROROVIDIvoro//products//KV520//distkit.VELTRANIX_KV520*.zip";
// Folder prefix for retrieval; RETR is expected with this exact text, doubled slashes and all,
// with no CWD sent.
const char kDir[] = "//public//VIZAROROVIDIvoro//products//KV520//";

// One line of a Unix-style listing with the given size and name, ended by CRLF.
std::string UnixLine(const std::string &name, long size) {
    return "-rw-r--r--   1 owner    group    " + std::to_string(size) + " Jan 01 12:00 " + name +
           "\r\n";
}

class FtpLayer : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        root_ = Path("root");
        // Files are served from the product folder under root_.
        product_ = MakeProductDir(root_);
    }
    void TearDown() override {
        // Closing the session also closes every handle opened from it, as
        // ClosingASessionClosesWhatWasOpenedFromIt shows.
        if (session_)
            FtpCloseHandle(session_);
        server_.Stop();
        TestEnv::TearDown();
    }
    void StartServer(const FtpServer::Options &opt = FtpServer::Options()) {
        ASSERT_TRUE(server_.Start(root_, dir_, opt));
    }
    void AddFile(const std::string &name, const std::string &bytes) {
        WriteBytes(product_ + "/" + name, bytes);
    }
    // A listing served instead of the directory's own.
    FtpServer::Options Listing(const std::string &bytes) {
        // Served in reply to LIST in place of the real folder's listing.
        WriteBytes(Path("listing.txt"), bytes);
        FtpServer::Options opt;
        opt.listing = Path("listing.txt");
        return opt;
    }
    FtpHandle Connect(int port) {
        // The session is kept in session_ even when the connect fails, so TearDown still closes
        // it; null user and password log on as anonymous.
        session_ = FtpSessionOpen("VELTRANIX_ZEV");
        EXPECT_GT(session_, 0);
        return FtpConnect(session_, "127.0.0.1", port, nullptr, nullptr, FTP_FLAG_PASSIVE, 0);
    }
    // Reads a whole file in 10000-byte chunks; returns the chunk sizes read
    // and, in *error, the error of a failed read (0 when it ended normally).
    std::vector<unsigned> ReadAll(FtpHandle file, std::string *bytes, int *error) {
        std::vector<unsigned> chunks;
        *error = 0;
        // Caps the number of reads, so a read that never ends the file cannot hang the test.
        for (int guard = 0; guard < 1000; ++guard) {
            char buf[10000];
            // Nonzero on purpose, so that a failed read must be seen to set n to 0.
            unsigned n = 12345;
            if (!FtpReadFile(file, buf, sizeof buf, &n)) {
                EXPECT_EQ(n, 0u);
                *error = FtpGetLastError();
                break;
            }
            chunks.push_back(n);
            // A read of 0 bytes is the end; it is kept as the last entry of chunks.
            if (n == 0)
                break;
            bytes->append(buf, n);
        }
        return chunks;
    }
    std::string root_, product_;
    FtpServer server_;
    FtpHandle session_ = 0;
};

TEST_F(FtpLayer, ConnectLogsOnAnonymouslyAndChecksTheServer) {
    StartServer();
    FtpHandle conn = Connect(server_.Port());
    ASSERT_GT(conn, 0) << FtpGetErrorString(FtpGetLastError());
    EXPECT_EQ(FtpGetLastError(), 0);
    std::string log = server_.Log();
    EXPECT_NE(log.find("CONNECT\n"), std::string::npos);
    EXPECT_NE(log.find("USER anonymous\n"), std::string::npos);
    // Two handles: the session and the connection.
    EXPECT_EQ(TestFtpOpenHandles(), 2);
}

TEST_F(FtpLayer, SessionAloneTouchesNoNetwork) {
    StartServer();
    FtpHandle session = FtpSessionOpen("VELTRANIX_ZEV");
    ASSERT_GT(session, 0);
    EXPECT_EQ(FtpCloseHandle(session), 1);
    // Opening a session alone sends nothing, so the server logs nothing.
    EXPECT_EQ(server_.Log(), "");
}

TEST_F(FtpLayer, ServerDownFailsAtConnectWithLibcurlsNumber) {
    // Nothing listens on this port, so the connect fails with libcurl's own error number.
    int port = FtpServer::UnusedPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(Connect(port), 0);
    EXPECT_EQ(FtpGetLastError(), CURLE_COULDNT_CONNECT);
    EXPECT_STREQ(FtpGetErrorString(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
    // The failed connect leaves no handle behind.
    EXPECT_EQ(TestFtpOpenHandles(), 1); // the session only
}

// True when libcurl is mapped into this process (nothing is loaded by asking).
bool CurlLoaded(void) {
    // RTLD_NOLOAD returns a handle only when the library is already mapped and never loads it;
    // dlclose drops the reference just taken.
    void *library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
    if (library)
        dlclose(library);
    return library != nullptr;
}

TEST_F(FtpLayer, LibcurlIsLoadedByTheFirstSessionOnly) {
    EXPECT_FALSE(CurlLoaded()); // neither linked nor loaded at start
    FtpHandle session = FtpSessionOpen("VELTRANIX_ZEV");
    ASSERT_GT(session, 0) << FtpGetErrorString(FtpGetLastError());
    EXPECT_TRUE(CurlLoaded());
    EXPECT_EQ(FtpCloseHandle(session), 1);
}

struct LoadFailureCase {
    const char *label;
    const char *library; // opened in place of libcurl
    const char *reason;  // part of the loader's text that must be shown
};

void PrintTo(const LoadFailureCase &c, std::ostream *os) {
    *os << c.label;
}

class FtpLoadFailure : public FtpLayer, public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(FtpLoadFailure, SessionFailsWithTheLoadersReasonAndTheNextOneRetries) {
    const LoadFailureCase &c = GetParam();
    // Makes the next session load this library instead of libcurl.
    TestSetFtpLibrary(c.library);
    EXPECT_EQ(FtpSessionOpen("VELTRANIX_ZEV"), 0);
    EXPECT_EQ(FtpGetLastError(), FTP_ERROR_NO_LIBRARY);
    std::string text = FtpGetErrorString(FTP_ERROR_NO_LIBRARY);
    std::string prefix = std::string("The FTP library ") + c.library + " could not be loaded: ";
    // rfind at position 0 checks that the text begins with the prefix.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find(c.reason, prefix.size()), std::string::npos) << text;
    // The failed load leaves no handle open and no libcurl mapped.
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    EXPECT_FALSE(CurlLoaded());

    // A later session tries again, and works once the library is there.
    TestSetFtpLibrary(nullptr);
    FtpHandle session = FtpSessionOpen("VELTRANIX_ZEV");
    ASSERT_GT(session, 0) << FtpGetErrorString(FtpGetLastError());
    EXPECT_EQ(FtpGetLastError(), 0);
    EXPECT_EQ(FtpCloseHandle(session), 1);
}

// The first case names a library that does not exist; the second loads one that exists but lacks
// curl_global_init.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtpLoadFailure,
    ::testing::Values(LoadFailureCase{"missingLibrary", "libkv520-absent.so.1",
                                      "libkv520-absent.so.1"},
                      // The C library is always there and has none of libcurl's functions.
                      LoadFailureCase{"missingFunction", "libc.so.6", "curl_global_init"}),
    [](const ::testing::TestParamInfo<LoadFailureCase> &info) {
        // The label is used as the test's name.
        return std::string(info.param.label);
    });

TEST_F(FtpLayer, ProxySettingsOfTheEnvironmentAreIgnored) {
    StartServer();
    // A proxy on an unused port: if the connect went through it, it would fail.
    int dead = FtpServer::UnusedPort();
    std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
    for (const char *var : {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(var, proxy.c_str(), 1);
    FtpHandle conn = Connect(server_.Port());
    // Unset before the check, so that a failed expectation cannot leave the proxies set for later
    // tests.
    for (const char *var : {"ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(var);
    EXPECT_GT(conn, 0) << FtpGetErrorString(FtpGetLastError());
}

struct FindCase {
    const char *label;
    std::vector<std::pair<std::string, long>> files; // real files, if no listing
    std::string listing;                             // served listing, if any
    int error;                                       // 0: found
    std::string name;
    uint32_t size;
};

void PrintTo(const FindCase &c, std::ostream *os) {
    *os << c.label;
}

class FtpFind : public FtpLayer, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FtpFind, FirstMatchingEntryOfTheListing) {
    const FindCase &c = GetParam();
    for (const auto &f : c.files)
        AddFile(f.first, ArchiveBytes(static_cast<size_t>(f.second)));
    // Has no matching name, so only the case's own files can be found.
    AddFile("unrelated.zip", "x");
    // An empty listing text serves the real folder, so "emptyListing" finds only unrelated.zip and
    // gets CURLE_REMOTE_FILE_NOT_FOUND.
    StartServer(c.listing.empty() ? FtpServer::Options() : Listing(c.listing));
    FtpHandle conn = Connect(server_.Port());
    ASSERT_GT(conn, 0);
    FtpFindData data;
    // Filled with 0x55 so that a failed search can be shown to leave the data untouched.
    std::memset(&data, 0x55, sizeof data);
    FtpHandle find = FtpFindFirstFile(conn, kSearch, &data, 0, 0);
    if (c.error) {
        EXPECT_EQ(find, 0);
        EXPECT_EQ(FtpGetLastError(), c.error) << FtpGetErrorString(FtpGetLastError());
        EXPECT_EQ(static_cast<unsigned char>(data.fileName[0]), 0x55u); // untouched
    } else {
        ASSERT_GT(find, 0) << FtpGetErrorString(FtpGetLastError());
        EXPECT_EQ(std::string(data.fileName), c.name);
        EXPECT_EQ(data.fileSizeLow, c.size);
        // Every size here fits in 32 bits, so the high part is 0.
        EXPECT_EQ(data.fileSizeHigh, 0u);
    }
    // The listing was read in the product directory; nothing was retrieved.
    std::vector<std::string> log = server_.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "CWD KV520"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "LIST"), log.end());
    for (const std::string &line : log)
        EXPECT_NE(line.rfind("RETR", 0), 0u) << line;
}

// A 23-character prefix, 268 or 227 padding characters and "1.0.4.zip" give names of 300 and 259
// characters; the first is refused as too long, the second is returned whole.
const std::string kLong300 = "distkit.VELTRANIX_KV520" + std::string(268, 'a') + "1.0.4.zip";
const std::string kLong259 = "distkit.VELTRANIX_KV520" + std::string(227, 'a') + "1.0.4.zip";

// firstListedWins skips readme.txt and returns the _b name because it comes first, though _a has
// the higher number. dosListing reads the size from a DOS-style line, and garbage gives
// CURLE_FTP_BAD_FILE_LIST.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtpFind,
    ::testing::Values(
        FindCase{"one",
                 {{"distkit.VELTRANIX_KV5201.0.4.zip", 25000}},
                 "",
                 0,
                 "distkit.VELTRANIX_KV5201.0.4.zip",
                 25000},
        FindCase{"none", {{"other1.0.4.zip", 10}}, "", CURLE_REMOTE_FILE_NOT_FOUND, "", 0},
        FindCase{"capitals",
                 {{"distkit.VELTRANIX_KV5201.0.4.ZIP", 7}},
                 "",
                 0,
                 "distkit.VELTRANIX_KV5201.0.4.ZIP",
                 7},
        FindCase{"noZipEnding",
                 {{"distkit.VELTRANIX_KV5201.0.4.zip.txt", 7}},
                 "",
                 CURLE_REMOTE_FILE_NOT_FOUND,
                 "",
                 0},
        FindCase{"firstListedWins",
                 {},
                 UnixLine("readme.txt", 5) + UnixLine("distkit.VELTRANIX_KV520_b1.0.2.zip", 11) +
                     UnixLine("distkit.VELTRANIX_KV520_a1.0.4.zip", 22),
                 0,
                 "distkit.VELTRANIX_KV520_b1.0.2.zip",
                 11},
        FindCase{"dosListing",
                 {},
                 "01-02-23  03:04PM                 4096 distkit.VELTRANIX_KV5201.0.4.zip\r\n",
                 0,
                 "distkit.VELTRANIX_KV5201.0.4.zip",
                 4096},
        FindCase{"garbage", {}, "this is not a listing at all\r\n", CURLE_FTP_BAD_FILE_LIST, "", 0},
        FindCase{"emptyListing", {}, "", CURLE_REMOTE_FILE_NOT_FOUND, "", 0},
        FindCase{"name300", {}, UnixLine(kLong300, 9), FTP_ERROR_NAME_TOO_LONG, "", 0},
        FindCase{"name259", {}, UnixLine(kLong259, 9), 0, kLong259, 9},
        FindCase{"nonAscii",
                 {{"distkit.VELTRANIX_KV520-\xc3\xa9t\xc3\xa9-1.0.4.zip", 3}},
                 "",
                 0,
                 "distkit.VELTRANIX_KV520-\xc3\xa9t\xc3\xa9-1.0.4.zip",
                 3}),
    [](const ::testing::TestParamInfo<FindCase> &info) { return std::string(info.param.label); });

TEST_F(FtpLayer, HugeSizeKeepsItsHighPart) {
    // 4294967296 * 3 + 5 is a size of 2^32 * 3 + 5, which splits into a low part of 5 and a high
    // part of 3.
    StartServer(Listing(UnixLine("distkit.VELTRANIX_KV5201.0.4.zip", 4294967296L * 3 + 5)));
    FtpHandle conn = Connect(server_.Port());
    ASSERT_GT(conn, 0);
    FtpFindData data{};
    ASSERT_GT(FtpFindFirstFile(conn, kSearch, &data, 0, 0), 0);
    EXPECT_EQ(data.fileSizeLow, 5u);
    EXPECT_EQ(data.fileSizeHigh, 3u);
}

TEST_F(FtpLayer, RetrievalSendsTheExactPathInBinaryAndReadsFullChunks) {
    const std::string name = "distkit.VELTRANIX_KV5201.0.4.zip";
    const std::string bytes = ArchiveBytes(25000);
    AddFile(name, bytes);
    StartServer();
    FtpHandle conn = Connect(server_.Port());
    ASSERT_GT(conn, 0);
    // The full path is given in one piece, with binary transfer and the reload flag.
    FtpHandle file = FtpOpenFile(conn, (std::string(kDir) + name).c_str(),
                                 FTP_TRANSFER_BINARY | FTP_FLAG_RELOAD, 0);
    ASSERT_GT(file, 0) << FtpGetErrorString(FtpGetLastError());
    std::string got;
    int error = -1;
    std::vector<unsigned> chunks = ReadAll(file, &got, &error);
    EXPECT_EQ(error, 0);
    // 25000 bytes read through a 10000-byte buffer: 10000, 10000, 5000, then 0 for the end.
    EXPECT_EQ(chunks, (std::vector<unsigned>{10000, 10000, 5000, 0}));
    EXPECT_TRUE(got == bytes) << "received " << got.size() << " bytes, not identical";
    // Reading past the end keeps saying "end".
    char buf[10];
    unsigned n = 99;
    // After the end, a read still succeeds and returns 0 bytes.
    EXPECT_EQ(FtpReadFile(file, buf, sizeof buf, &n), 1);
    EXPECT_EQ(n, 0u);

    std::vector<std::string> log = server_.LogLines();
    // The server must see binary mode, RETR with the whole path unchanged, a passive data
    // connection and no change of folder.
    EXPECT_NE(std::find(log.begin(), log.end(), "TYPE I"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "RETR " + std::string(kDir) + name), log.end())
        << server_.Log();
    EXPECT_TRUE(std::find(log.begin(), log.end(), "PASV") != log.end() ||
                std::find(log.begin(), log.end(), "EPSV") != log.end());
    for (const std::string &line : log)
        EXPECT_NE(line.rfind("CWD", 0), 0u) << line;
}

TEST_F(FtpLayer, NamesWithUrlCharactersAreRetrievedAsNamed) {
    // A space, '#', '%', '?' and UTF-8 bytes must reach the server as they are, not read as URL
    // syntax.
    const std::string name = "distkit.VELTRANIX_KV520 #50%?\xc3\xa9 1.0.4.zip";
    AddFile(name, "content");
    StartServer();
    FtpHandle conn = Connect(server_.Port());
    ASSERT_GT(conn, 0);
    FtpHandle file = FtpOpenFile(conn, (std::string(kDir) + name).c_str(), FTP_TRANSFER_BINARY, 0);
    ASSERT_GT(file, 0) << FtpGetErrorString(FtpGetLastError());
    std::string got;
    int error = -1;
    ReadAll(file, &got, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got, "content");
}

TEST_F(FtpLayer, EmptyFileOpensAndEndsAtOnce) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", "");
    StartServer();
    FtpHandle conn = Connect(server_.Port());
    ASSERT_GT(conn, 0);
    FtpHandle file =
        FtpOpenFile(conn, (std::string(kDir) + "distkit.VELTRANIX_KV5201.0.4.zip").c_str(),
                    FTP_TRANSFER_BINARY, 0);
    ASSERT_GT(file, 0) << FtpGetErrorString(FtpGetLastError());
    std::string got;
    int error = -1;
    // An empty file ends at the first read, which returns 0 bytes.
    EXPECT_EQ(ReadAll(file, &got, &error), std::vector<unsigned>{0});
    EXPECT_EQ(error, 0);
}

TEST_F(FtpLayer, RefusedOrMissingFileFailsAtOpen) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", "data");
    FtpServer::Options opt;
    // The server refuses RETR, so FtpOpenFile already fails at the open with a nonzero error.
    opt.refuseRetr = true;
    StartServer(opt);
    FtpHandle conn = Connect(server_.Port());
    ASSERT_GT(conn, 0);
    EXPECT_EQ(FtpOpenFile(conn, (std::string(kDir) + "distkit.VELTRANIX_KV5201.0.4.zip").c_str(),
                          FTP_TRANSFER_BINARY, 0),
              0);
    int refused = FtpGetLastError();
    EXPECT_NE(refused, 0);
    EXPECT_STRNE(FtpGetErrorString(refused), "");
    server_.Stop();

    FtpServer plain;
    ASSERT_TRUE(plain.Start(root_, dir_));
    // Empty strings for user and password, where Connect passes null pointers.
    FtpHandle conn2 = FtpConnect(session_, "127.0.0.1", plain.Port(), "", "", FTP_FLAG_PASSIVE, 0);
    ASSERT_GT(conn2, 0);
    EXPECT_EQ(
        FtpOpenFile(conn2, (std::string(kDir) + "missing.zip").c_str(), FTP_TRANSFER_BINARY, 0), 0);
    EXPECT_EQ(FtpGetLastError(), CURLE_REMOTE_FILE_NOT_FOUND);
    // Failed opens leave no handle, so only the session and the two connections are open.
    EXPECT_EQ(TestFtpOpenHandles(), 3); // session and the two connections
}

TEST_F(FtpLayer, DroppedConnectionDeliversWhatArrivedThenFails) {
    const std::string bytes = ArchiveBytes(25000);
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", bytes);
    FtpServer::Options opt;
    // The server drops the connection after 15000 bytes, so the reads give 10000 and 5000 bytes
    // and then fail instead of ending with 0.
    opt.dropAfter = 15000;
    StartServer(opt);
    FtpHandle conn = Connect(server_.Port());
    ASSERT_GT(conn, 0);
    FtpHandle file =
        FtpOpenFile(conn, (std::string(kDir) + "distkit.VELTRANIX_KV5201.0.4.zip").c_str(),
                    FTP_TRANSFER_BINARY, 0);
    ASSERT_GT(file, 0) << FtpGetErrorString(FtpGetLastError());
    std::string got;
    int error = 0;
    std::vector<unsigned> chunks = ReadAll(file, &got, &error);
    EXPECT_EQ(chunks, (std::vector<unsigned>{10000, 5000}));
    EXPECT_NE(error, 0);
    EXPECT_TRUE(got == bytes.substr(0, 15000));
    // The failure is not forgotten by the next read.
    char buf[10];
    unsigned n = 9;
    // The failure stays with the file: the next read fails again with the same error.
    EXPECT_EQ(FtpReadFile(file, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(FtpGetLastError(), error);
}

TEST_F(FtpLayer, ClosingASessionClosesWhatWasOpenedFromIt) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", ArchiveBytes(30000));
    StartServer();
    FtpHandle conn = Connect(server_.Port());
    ASSERT_GT(conn, 0);
    FtpFindData data{};
    FtpHandle find = FtpFindFirstFile(conn, kSearch, &data, 0, 0);
    ASSERT_GT(find, 0);
    FtpHandle file =
        FtpOpenFile(conn, (std::string(kDir) + data.fileName).c_str(), FTP_TRANSFER_BINARY, 0);
    ASSERT_GT(file, 0);
    // Session, connection, search and file.
    EXPECT_EQ(TestFtpOpenHandles(), 4);
    // Closing the session closes all four; each later use of its handles fails with
    // FTP_ERROR_INVALID_HANDLE, and closing the connection returns 0.
    EXPECT_EQ(FtpCloseHandle(session_), 1);
    session_ = 0;
    EXPECT_EQ(TestFtpOpenHandles(), 0);
    char buf[10];
    unsigned n = 7;
    EXPECT_EQ(FtpReadFile(file, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(FtpGetLastError(), FTP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(FtpCloseHandle(conn), 0);
    EXPECT_EQ(FtpGetLastError(), FTP_ERROR_INVALID_HANDLE);
    EXPECT_EQ(FtpFindFirstFile(conn, kSearch, &data, 0, 0), 0);
    EXPECT_EQ(FtpGetLastError(), FTP_ERROR_INVALID_HANDLE);
}

// One record per call of the status callback.
struct StatusCall {
    FtpHandle handle;
    FtpContext context;
    unsigned long status;
};
// At namespace scope, so that the plain callback function can record into it.
std::vector<StatusCall> statusCalls;
// Ignores the information pointer and its length.
void RecordStatus(FtpHandle h, FtpContext ctx, unsigned long status, void *, unsigned long) {
    statusCalls.push_back({h, ctx, status});
}

TEST_F(FtpLayer, StatusCallbackHearsOnlyOperationsWithAContext) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", "abc");
    StartServer();
    session_ = FtpSessionOpen("VELTRANIX_ZEV");
    FtpHandle conn =
        FtpConnect(session_, "127.0.0.1", server_.Port(), nullptr, nullptr, FTP_FLAG_PASSIVE, 4242);
    ASSERT_GT(conn, 0);
    // nullptr comes back when the callback is set on the connection.
    EXPECT_EQ(FtpSetStatusCallback(conn, RecordStatus), nullptr);
    statusCalls.clear();
    FtpFindData data{};
    // A search with context 0 causes no status calls.
    FtpHandle quiet = FtpFindFirstFile(conn, kSearch, &data, 0, 0);
    ASSERT_GT(quiet, 0);
    EXPECT_EQ(FtpCloseHandle(quiet), 1);
    EXPECT_TRUE(statusCalls.empty());

    // With context 77 the search reports "request sent", then "request complete", and the second
    // call carries 77.
    FtpHandle heard = FtpFindFirstFile(conn, kSearch, &data, 0, 77);
    ASSERT_GT(heard, 0);
    ASSERT_EQ(statusCalls.size(), 2u);
    EXPECT_EQ(statusCalls[0].status, static_cast<unsigned long>(FTP_STATUS_REQUEST_SENT));
    EXPECT_EQ(statusCalls[1].status, static_cast<unsigned long>(FTP_STATUS_REQUEST_COMPLETE));
    EXPECT_EQ(statusCalls[1].context, 77u);
    statusCalls.clear();
    // The quiet search is already closed, so only the heard search and the connection report
    // closing, in that order; the connection reports with its own context 4242.
    EXPECT_EQ(FtpCloseHandle(session_), 1);
    session_ = 0;
    // The search and the connection each say they are closing.
    ASSERT_EQ(statusCalls.size(), 2u);
    EXPECT_EQ(statusCalls[0].handle, heard);
    EXPECT_EQ(statusCalls[1].handle, conn);
    EXPECT_EQ(statusCalls[1].context, 4242u);
    EXPECT_EQ(statusCalls[1].status, static_cast<unsigned long>(FTP_STATUS_HANDLE_CLOSING));
    // On a closed handle the call fails with FTP_ERROR_INVALID_HANDLE.
    EXPECT_EQ(FtpSetStatusCallback(conn, RecordStatus), nullptr);
    EXPECT_EQ(FtpGetLastError(), FTP_ERROR_INVALID_HANDLE);
}

} // namespace

// ---- the stop check --------------------------------------------------------

namespace {
int stopAfterCalls = -1; // the check answers "stop" once it has been asked this often
int stopCalls = 0;
// Counts every call and answers 1 once more than stopAfterCalls calls have been made: 0 stops at
// the first call and 5 at the sixth; -1 never stops.
int StopCheck(void) {
    ++stopCalls;
    return stopAfterCalls >= 0 && stopCalls > stopAfterCalls ? 1 : 0;
}
} // namespace

// Each blocking call gives up as soon as the check asks it to, with the
// layer's own error, and a file being read fails its next read.
TEST_F(FtpLayer, StopCheckEndsEachKindOfCall) {
    AddFile("distkit.VELTRANIX_KV5201.0.4.zip", ArchiveBytes(25000));
    FtpServer::Options opt;
    // The server stops sending after 10000 bytes but keeps the connection open.
    opt.stallAfter = 10000;
    StartServer(opt);
    stopCalls = 0;
    stopAfterCalls = 0;
    FtpSetStopCheck(StopCheck);
    // Connect still opens session_, which the FtpConnect below uses again.
    EXPECT_EQ(Connect(server_.Port()), 0);
    EXPECT_EQ(FtpGetLastError(), FTP_ERROR_STOPPED);
    EXPECT_STREQ(FtpGetErrorString(FTP_ERROR_STOPPED), "The transfer was stopped");
    EXPECT_GE(stopCalls, 1);

    stopAfterCalls = -1; // go on
    FtpHandle conn =
        FtpConnect(session_, "127.0.0.1", server_.Port(), nullptr, nullptr, FTP_FLAG_PASSIVE, 0);
    ASSERT_GT(conn, 0);
    FtpFindData found;
    stopCalls = 0;
    stopAfterCalls = 0;
    // The search is stopped at its first check, like the connect.
    EXPECT_EQ(
        FtpFindFirstFile(conn, "//public//VIZAROROVIDIvoro//products//KV520//*.zip", &found, 0, 0),
        0);
    EXPECT_EQ(FtpGetLastError(), FTP_ERROR_STOPPED);

    // A read waiting on a server that has stopped sending.
    stopAfterCalls = -1;
    FtpHandle file = FtpOpenFile(
        conn, "//public//VIZAROROVIDIvoro//products//KV520//distkit.VELTRANIX_KV5201.0.4.zip",
        FTP_TRANSFER_BINARY, 0);
    ASSERT_GT(file, 0);
    char buf[10000];
    unsigned n = 0;
    // The 10000 bytes sent before the stall arrive in full.
    ASSERT_EQ(FtpReadFile(file, buf, sizeof buf, &n), 1);
    EXPECT_EQ(n, 10000u);
    stopCalls = 0;
    // The sixth check stops the read, hence at least 6 calls below.
    stopAfterCalls = 5; // about half a second into the wait
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FtpReadFile(file, buf, sizeof buf, &n), 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(FtpGetLastError(), FTP_ERROR_STOPPED);
    EXPECT_EQ(n, 0u);
    // The read has to end because of the check, well before any wait on the stalled server would
    // end.
    EXPECT_LT(seconds, 1.5);
    EXPECT_GE(stopCalls, 6);
    // The check is cleared, so the close and any later call are no longer asked to stop.
    FtpSetStopCheck(nullptr);
    EXPECT_EQ(FtpCloseHandle(file), 1);
}
