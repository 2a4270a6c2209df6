// The page's files through the resource filter: each embedded file with its content type, an
// HTML page with the content security policy as a header, 404 for any other path. Nothing is
// read from disk.
#include "host/win32/bridge.h"
#include "host/win32/host_application.h"
#include "platform/text.h"

#include <cstring>

namespace pellary::host::win32 {
namespace {

const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

ComPtr<webview2::ICoreWebView2WebResourceResponse>
respond(webview2::ICoreWebView2Environment& environment, IStream* content, int status,
        const char16_t* reason, const std::string& headers) {
    ComPtr<webview2::ICoreWebView2WebResourceResponse> response;
    const std::u16string reason_text(reason);
    const std::u16string header_text = to_utf16(headers);
    if (FAILED(environment.CreateWebResourceResponse(content, status, wide(reason_text),
                                                     wide(header_text), response.out()))) {
        return {};
    }
    return response;
}

// A stream over a copy of the bytes, owned by the stream.
ComPtr<IStream> stream_of(std::span<const std::uint8_t> bytes) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
    if (memory == nullptr) {
        return {};
    }
    if (void* target = GlobalLock(memory)) {
        std::memcpy(target, bytes.data(), bytes.size());
        GlobalUnlock(memory);
    }
    ComPtr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(memory, TRUE, stream.out()))) {
        GlobalFree(memory);
        return {};
    }
    // The stream reports the allocation's size, which may be rounded up: keep it exact.
    ULARGE_INTEGER size{};
    size.QuadPart = bytes.size();
    (void)stream->SetSize(size);
    return stream;
}

} // namespace

ComPtr<webview2::ICoreWebView2WebResourceResponse>
page_response(webview2::ICoreWebView2Environment& environment,
              const AppConfiguration& configuration, std::u16string_view uri) {
    if (!is_page_uri(uri)) {
        return {}; // not the filter's: the runtime goes on as without it
    }
    std::string key = to_utf8_lossy(uri.substr(page_origin.size() - 1));
    key = key.substr(0, key.find_first_of("?#"));
    const Asset* asset = configuration.assets.find(key);
    // The windows program keeps its page files as they are (it has no Brotli decoder).
    if (asset == nullptr || asset->encoding != AssetEncoding::Stored ||
        asset->stored.size() != asset->size) {
        return respond(environment, nullptr, 404, u"Not Found", "");
    }
    auto content = stream_of(asset->stored);
    if (!content) {
        return respond(environment, nullptr, 500, u"Internal Server Error", "");
    }
    std::string headers = std::string("Content-Type: ") + asset_content_type(key);
    if (key.ends_with(".html")) {
        headers += "\nContent-Security-Policy: " + page_policy(configuration, key);
    }
    return respond(environment, content.get(), 200, u"OK", headers);
}

} // namespace pellary::host::win32
