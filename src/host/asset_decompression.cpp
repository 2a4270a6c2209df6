#include "host/asset_decompression.h"

#include <brotli/decode.h>
#include <memory>

namespace pellary::host {
namespace {

struct DecoderRelease {
    void operator()(BrotliDecoderState* decoder) const { BrotliDecoderDestroyInstance(decoder); }
};

} // namespace

std::expected<void, std::string> decompress_asset(const Asset& asset,
                                                  std::span<std::uint8_t> into) {
    const auto damaged = [&] {
        return std::unexpected("the page file " + asset.key + " is damaged");
    };
    if (into.size() != asset.size) {
        return damaged();
    }
    const std::unique_ptr<BrotliDecoderState, DecoderRelease> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::unexpected("no memory to decompress the page file " + asset.key);
    }
    std::size_t available_in = asset.stored.size();
    const std::uint8_t* next_in = asset.stored.data();
    std::size_t available_out = into.size();
    std::uint8_t* next_out = into.data();
    // One call with the whole stream and the whole output: a stream that decodes to more than
    // the file's size asks for more output, a cut one for more input; both are damage, as are
    // bytes left over after the stream's end (the one-shot decoder would ignore them).
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) {
        return damaged();
    }
    return {};
}

} // namespace pellary::host
