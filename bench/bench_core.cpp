// Many small saves into one folder: each save sweeps the folder for the
// leftovers of killed saves, so the cost of a save must not grow with the
// number of files already there.
#include "core/atomic_file.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

void BM_ReplaceFile_FolderOfN(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    std::string tmpl = (fs::temp_directory_path() / "brennic-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const std::string bytes(512, 'x');
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            // Appended piece by piece: g++ 12 warns wrongly on "f" + to_string.
            std::string name = std::to_string(i);
            name += ".csv";
            brennic::replace_file((dir / name).string(), bytes.data(), bytes.size());
        }
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directory(dir);
        state.ResumeTiming();
    }
    fs::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReplaceFile_FolderOfN)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
