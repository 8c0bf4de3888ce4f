// How fast the licence agreement reader goes: a typical agreement and a large
// formatted document.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/rtf/RtfDocument.h"

namespace {

// Builds an RTF text of numbered paragraphs with bold, coloured, italic and escaped characters,
// then times ParseRtf over it with 20 and with 20000 paragraphs.
std::string Paragraphs(std::size_t count) {
    std::string rtf = R"({\rtf1\ansi\deff0{\fonttbl{\f0 Tahoma;}{\f1 Courier New;}}{\colortbl;\red200\green0\blue0;})";
    for (std::size_t i = 0; i < count; ++i) {
        rtf += R"(\pard\plain\f0\fs20 {\b Section )" + std::to_string(i) +
               R"(.}\b0  The tool writes firmware into the flash of the controllers; {\cf1\i do not interrupt} it.)"
               R"( Caf\'e9 \u8364? \ldblquote quoted\rdblquote\par)";
    }
    // Closes the group opened in the header string.
    return rtf + "}";
}

void BM_ParseAgreement(benchmark::State& state) {
    const std::string rtf = Paragraphs(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        vlm::RtfDocument document = vlm::ParseRtf(rtf);
        // Keeps the optimizer from dropping a result nobody reads.
        benchmark::DoNotOptimize(document);
    }
    // Bytes per second make the two sizes comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(rtf.size()));
}
BENCHMARK(BM_ParseAgreement)->Arg(20)->Arg(20000);

}  // namespace
