// The page's files through the resource filter: each embedded file decompressed, with its
// content type, an HTML page with the content security policy as a header; 404 for any other
// path, 500 for a file that does not decompress. Nothing is read from disk.
#include "host/asset_decompression.h"
#include "host/win32/bridge.h"
#include "host/win32/host_application.h"
#include "platform/text.h"
#include "platform/unique_handle.h"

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

struct GlobalMemoryTraits {
    using Native = HGLOBAL;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) { return native != nullptr; }
    static void close(Native native) { GlobalFree(native); }
};

// A stream over the page file's bytes, decompressed into memory the stream owns; null when the
// file is damaged or there is no memory for it.
ComPtr<IStream> stream_of(const Asset& asset) {
    UniqueHandle<GlobalMemoryTraits> memory(
        GlobalAlloc(GMEM_MOVEABLE, asset.size == 0 ? 1 : asset.size));
    void* target = memory ? GlobalLock(memory.get()) : nullptr;
    if (target == nullptr) {
        return {};
    }
    const auto decompressed =
        decompress_asset(asset, {static_cast<std::uint8_t*>(target), asset.size});
    GlobalUnlock(memory.get());
    ComPtr<IStream> stream;
    if (!decompressed || FAILED(CreateStreamOnHGlobal(memory.get(), TRUE, stream.out()))) {
        return {};
    }
    (void)memory.release(); // the stream frees it
    // The stream reports the allocation's size, which may be rounded up: keep it exact.
    ULARGE_INTEGER size{};
    size.QuadPart = asset.size;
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
    if (asset == nullptr) {
        return respond(environment, nullptr, 404, u"Not Found", "");
    }
    // A damaged file is a failure of the program, never served in part or as it decodes.
    auto content = stream_of(*asset);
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
