// The resource filter's answer for a page file that does not decompress: a server failure with
// no content, never the bytes it holds or decodes to; a sound file beside it is served whole.
#include "host/brotli_sample.h"
#include "host/win32/host_application.h"
#include "platform/text.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pellary {
namespace {

using namespace host::win32;
using testing::sample_stream;
using testing::sample_text;

// What page_response made the environment build: the status, the headers turned into UTF-8, and
// the body read out in full, or nullopt when the host passed no stream at all.
struct Answer {
    int status = 0;
    std::string headers;
    std::optional<std::string> content;
};

// Reads 4096 bytes at a time until Read fails or returns zero bytes, so a stream already at its
// end yields an empty string rather than an error.
std::string read_all(IStream& stream) {
    std::string out;
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream.Read(buffer, sizeof buffer, &got)) && got > 0) {
        out.append(buffer, got);
    }
    return out;
}

// The runtime's side of the response: keeps what the host asked it to answer with.
class RecordingEnvironment final : public webview2::ICoreWebView2Environment {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack, as does its one response.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, webview2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                              webview2::ICoreWebView2WebResourceResponse** response) override {
        // The stream is drained here, during the call, so the recorded answer keeps the bytes even
        // after the host lets go of the stream.
        answer = {status, to_utf8_lossy(reinterpret_cast<const char16_t*>(headers)),
                  content == nullptr ? std::nullopt : std::optional(read_all(*content))};
        *response = &response_;
        return S_OK;
    }

    Answer answer;

private:
    struct Response final : webview2::ICoreWebView2WebResourceResponse {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } response_;
};

TEST(WindowsPageServer, ADamagedFileIsAServerFailureNotServed) {
    // The bytes of the sample text stored as they are, undecoded, under an entry that still claims
    // the decoded size.
    const std::vector<std::uint8_t> plain(sample_text.begin(), sample_text.end());
    // The same stream as /notes.txt with its last byte cut off; all three entries declare
    // sample_text's size as the decoded size.
    const std::vector<std::uint8_t> cut(sample_stream.begin(), sample_stream.end() - 1);
    host::AppConfiguration configuration;
    configuration.assets.files = {{"/notes.txt", sample_stream, sample_text.size()},
                                  {"/plain.txt", plain, sample_text.size()},
                                  {"/cut.txt", cut, sample_text.size()}};
    // Each request gets a fresh environment, so no answer carries over from an earlier path; the
    // host must still return a response object even when it answers with a failure.
    const auto ask = [&](const std::u16string& path) {
        RecordingEnvironment environment;
        const auto response =
            page_response(environment, configuration, u"http://pellary.localhost" + path);
        EXPECT_TRUE(response) << to_utf8_lossy(path);
        return environment.answer;
    };

    const Answer sound = ask(u"/notes.txt");
    EXPECT_EQ(sound.status, 200);
    EXPECT_EQ(sound.headers, "Content-Type: text/plain");
    EXPECT_EQ(sound.content, sample_text);
    // Both damaged entries must give 500 with empty headers and no body at all, not even an empty
    // one.
    for (const char16_t* damaged : {u"/plain.txt", u"/cut.txt"}) {
        const Answer answer = ask(damaged);
        EXPECT_EQ(answer.status, 500) << to_utf8_lossy(damaged);
        EXPECT_EQ(answer.headers, "") << to_utf8_lossy(damaged);
        EXPECT_EQ(answer.content, std::nullopt) << to_utf8_lossy(damaged);
    }
}

} // namespace
} // namespace pellary
