// The plan for a table of layouts, for the lanes of every kernel (AVX2, SSE2,
// NEON and the portable lane), on any machine: the path, the lanes it runs on and
// the buffers it asks for. The kernels' native tests then prove every path
// bit for bit; these prove which layout takes which.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "scan/gated_scan.hpp"
#include "scan/scan_plan.hpp"
#include "scan/kernel.hpp"
#include "scan/kernel_registry.hpp"

namespace {

using snn::scan::LaneCapabilities;
using snn::scan::PathChoice;
using snn::scan::ScanLayout;
using snn::scan::ScanPath;
using snn::scan::ScanPlan;

// What each kernel's lanes declare; checked below against the kernels this
// build has, so that the table speaks of the real kernels.
constexpr LaneCapabilities avx2{8, 4, true, true, true};
// Without a half width or the feature pair transpose, thirteen rows of two dense features take
// narrow_rows on one lane here, where AVX2 takes feature_pairs on eight.
constexpr LaneCapabilities sse2{4, 0, true, false, true};
// Only the last flag differs from sse2. That is why both can share a column of `paths`, while a 16
// MiB result in `buffers` streams on SSE2 and not here.
constexpr LaneCapabilities neon{4, 0, true, false, false};
// With a width of 1, every choice in the portable column of `paths` is expected on one lane.
constexpr LaneCapabilities portable{1, 0, false, false, false};

// Counted over all the checks and turned into the exit status by main, so one run reports every
// mismatch.
int failures = 0;

// A failure is printed and counted but does not stop the run. `what` is built by the caller even
// when the check passes, so it has to be valid in both cases.
void expect(bool ok, const std::string &what) {
    if (!ok) {
        ++failures;
        std::printf("FAILED %s\n", what.c_str());
    }
}

// Compares field by field. A capability added to LaneCapabilities needs a term here too, or a
// kernel that differs only in it would still match the table.
bool same_lanes(const LaneCapabilities &a, const LaneCapabilities &b) {
    return a.width == b.width && a.half_width == b.half_width && a.pairs_rows == b.pairs_rows
           && a.transposes_feature_pairs == b.transposes_feature_pairs && a.streams == b.streams;
}

// A (batch, steps, features) layout stored densely in the memory order
// `order`, slowest axis first ("btd" is C order, "tbd" time-major, "dtb"
// Fortran order, "bdt" time-fastest); `feature_step` > 1 takes every so
// many features of a wider array.
ScanLayout stored(std::int64_t batch, std::int64_t steps, std::int64_t features, const char *order,
                  std::int64_t feature_step = 1) {
    // The wider array's feature extent is what the outer axes step over: 8 features at step 2
    // occupy 16 floats, so the next axis starts 64 bytes on and not 32.
    const std::int64_t extent[3] = {batch, steps, features * feature_step};
    std::int64_t stride[3] = {};
    std::int64_t bytes = 4;
    // Walks from the fastest axis to the slowest, each stride being the bytes covered by the axes
    // inside it. For stored(32, 500, 256, "tbd"), features step 4 bytes, rows 256 * 4 = 1024 and
    // time steps 32 * 1024 = 32768.
    for (int k = 2; k >= 0; --k) {
        // Any letter other than 'b' and 't' counts as the feature axis. `order` must name each
        // axis once, or a stride would stay 0.
        const int axis = order[k] == 'b' ? 0 : order[k] == 't' ? 1 : 2;
        stride[axis] = bytes;
        bytes *= extent[axis];
    }
    // Applied after the loop, because the outer strides already count the skipped features through
    // `extent`; only the distance between two taken features is still missing.
    stride[2] *= feature_step;
    // Both three-axis arrays get the same strides. The last pair is a dense (batch, features)
    // state whatever `order` says, so a layout with a strided state has to be written out by hand,
    // as one row of `buffers` is.
    return {batch,
            steps,
            features,
            {stride[0], stride[1], stride[2]},
            {stride[0], stride[1], stride[2]},
            {features * 4, 4}};
}

// One layout with the path and lane width expected on each kind of lanes. There is no NEON column,
// since check_paths reads on_sse2 for it.
struct Row {
    const char *name;
    ScanLayout layout;
    PathChoice on_avx2, on_sse2, on_portable;
};

constexpr ScanPath feature_rows = ScanPath::feature_rows;
constexpr ScanPath single_step = ScanPath::single_step;
constexpr ScanPath time_fastest = ScanPath::time_fastest;
constexpr ScanPath single_feature = ScanPath::single_feature;
constexpr ScanPath batch_fastest = ScanPath::batch_fastest;
constexpr ScanPath adjacent_rows = ScanPath::adjacent_rows;
constexpr ScanPath feature_pairs = ScanPath::feature_pairs;
constexpr ScanPath row_pairs = ScanPath::row_pairs;
constexpr ScanPath triple_row_pairs = ScanPath::triple_row_pairs;
constexpr ScanPath narrow_rows = ScanPath::narrow_rows;
constexpr ScanPath gathered_rows = ScanPath::gathered_rows;

// Neighbouring rows differ in one size to hold a switch in place. On AVX2, 64 dense features take
// narrow_rows and 65 take feature_rows; every other feature changes from gathered_rows to
// feature_rows between 48 and 49. With three time-major features, 8 rows are enough for
// adjacent_rows on four lanes but not on eight, where 16 are. Changing a threshold in the planner
// means moving both rows of such a pair.
const Row paths[] = {
    {"C order, wide rows", stored(32, 500, 256, "btd"), {feature_rows, 8}, {feature_rows, 4}, {feature_rows, 1}},
    {"time-major, wide rows", stored(32, 500, 256, "tbd"), {feature_rows, 8}, {feature_rows, 4}, {feature_rows, 1}},
    {"one feature, 8 rows", stored(8, 4096, 1, "btd"), {single_feature, 8}, {single_feature, 4}, {narrow_rows, 1}},
    {"one feature, 4 rows", stored(4, 4096, 1, "btd"), {narrow_rows, 1}, {single_feature, 4}, {narrow_rows, 1}},
    {"one feature, 15 steps", stored(8, 15, 1, "btd"), {narrow_rows, 1}, {narrow_rows, 1}, {narrow_rows, 1}},
    {"Fortran order", stored(64, 16, 16384, "dtb"), {batch_fastest, 8}, {batch_fastest, 4}, {feature_rows, 1}},
    {"time-major, one feature", stored(64, 16, 1, "tbd"), {batch_fastest, 8}, {batch_fastest, 4}, {narrow_rows, 1}},
    {"Fortran order, 7 rows", stored(7, 16, 64, "dtb"), {feature_rows, 8}, {batch_fastest, 4}, {feature_rows, 1}},
    {"time-fastest", stored(8, 300, 17, "bdt"), {time_fastest, 8}, {time_fastest, 4}, {feature_rows, 1}},
    {"time-fastest, 15 steps", stored(8, 15, 17, "bdt"), {gathered_rows, 8}, {gathered_rows, 4}, {feature_rows, 1}},
    {"time-fastest, rows over the budget", stored(2, 16, 300000, "bdt"), {feature_rows, 8}, {feature_rows, 4},
     {feature_rows, 1}},
    {"single step", stored(65536, 1, 8, "btd"), {single_step, 8}, {single_step, 4}, {feature_rows, 1}},
    {"single step, strided features, merged", stored(16, 1, 8, "btd", 2), {feature_rows, 8}, {feature_rows, 4},
     {feature_rows, 1}},
    {"single step, strided features, one row", stored(1, 1, 8, "btd", 2), {gathered_rows, 8}, {gathered_rows, 4},
     {gathered_rows, 1}},
    {"time-major, 4 features", stored(32, 500, 4, "tbd"), {adjacent_rows, 8}, {row_pairs, 4}, {narrow_rows, 1}},
    {"time-major, 3 features, 7 rows", stored(7, 50, 3, "tbd"), {narrow_rows, 1}, {narrow_rows, 1},
     {narrow_rows, 1}},
    {"time-major, 3 features, 8 rows", stored(8, 50, 3, "tbd"), {narrow_rows, 1}, {adjacent_rows, 4},
     {narrow_rows, 1}},
    {"time-major, 3 features, 16 rows", stored(16, 50, 3, "tbd"), {adjacent_rows, 8}, {adjacent_rows, 4},
     {narrow_rows, 1}},
    {"C order, 2 features", stored(13, 17, 2, "btd"), {feature_pairs, 8}, {narrow_rows, 1}, {narrow_rows, 1}},
    {"C order, 2 features, 3 rows", stored(3, 17, 2, "btd"), {narrow_rows, 1}, {narrow_rows, 1}, {narrow_rows, 1}},
    {"C order, 3 features", stored(19, 10, 3, "btd"), {triple_row_pairs, 8}, {triple_row_pairs, 4},
     {narrow_rows, 1}},
    {"C order, 4 features", stored(5, 6, 4, "btd"), {row_pairs, 8}, {row_pairs, 4}, {narrow_rows, 1}},
    {"C order, 4 features, 1 row", stored(1, 6, 4, "btd"), {narrow_rows, 4}, {narrow_rows, 4}, {narrow_rows, 1}},
    {"C order, 5 features", stored(5, 6, 5, "btd"), {narrow_rows, 4}, {narrow_rows, 4}, {narrow_rows, 1}},
    {"C order, 16 features", stored(9, 40, 16, "btd"), {narrow_rows, 8}, {narrow_rows, 4}, {feature_rows, 1}},
    {"C order, 64 features", stored(2, 9, 64, "btd"), {narrow_rows, 8}, {feature_rows, 4}, {feature_rows, 1}},
    {"C order, 65 features", stored(2, 9, 65, "btd"), {feature_rows, 8}, {feature_rows, 4}, {feature_rows, 1}},
    {"every other feature, 8", stored(3, 33, 8, "btd", 2), {gathered_rows, 8}, {gathered_rows, 4},
     {gathered_rows, 1}},
    {"every other feature, 48", stored(3, 33, 48, "btd", 2), {gathered_rows, 8}, {feature_rows, 4},
     {feature_rows, 1}},
    {"every other feature, 49", stored(3, 33, 49, "btd", 2), {feature_rows, 8}, {feature_rows, 4},
     {feature_rows, 1}},
    {"every other feature, 5", stored(3, 33, 5, "btd", 2), {gathered_rows, 1}, {gathered_rows, 4},
     {gathered_rows, 1}},
};

// The text lives in one static buffer that the next call overwrites, so a caller must copy it
// before asking for another name.
const char *name_of(PathChoice c) {
    static char text[64];
    std::snprintf(text, sizeof text, "%s on %d lanes", snn::scan::path_name(c.path), c.lane_width);
    return text;
}

void check_paths() {
    // `lanes` refers to the constants above, and `expected` is a pointer to a member of Row, which
    // lets one loop read a different column for each kernel.
    const struct {
        const char *name;
        const LaneCapabilities &lanes;
        PathChoice Row::*expected;
    } kernels[] = {{"avx2", avx2, &Row::on_avx2},
                   {"sse2", sse2, &Row::on_sse2},
                   // NEON's lanes are SSE2's but for streaming stores, which
                   // decide no path: the same column.
                   {"neon", neon, &Row::on_sse2},
                   {"portable", portable, &Row::on_portable}};
    for (const Row &row : paths) {
        for (const auto &kernel : kernels) {
            const PathChoice want = row.*kernel.expected;
            const ScanPlan plan = snn::scan::plan_scan(kernel.lanes, row.layout);
            // The width is compared as well as the path, because one path can run on several
            // widths: on AVX2, narrow_rows is expected on 8 lanes for 16 features, on 4 for 5
            // features and on 1 for a single feature in 4 rows.
            const bool ok = plan.choice.path == want.path && plan.choice.lane_width == want.lane_width;
            // Copies the planned choice's text into a string before the next statement calls
            // name_of again. With both calls in one expression, the shared buffer could make the
            // two choices read the same.
            std::string what = std::string(row.name) + " on " + kernel.name + ": " + name_of(plan.choice);
            expect(ok, what + ", expected " + name_of(want));
        }
    }
}

// A layout, the lanes it is planned for and every buffer figure expected of the plan. The sizes
// are in floats, not bytes.
struct Buffers {
    const char *name;
    const LaneCapabilities &lanes;
    ScanLayout layout;
    // In most rows state_floats is merged_rows * block_rows * features: 4 rows of 256 give 1024,
    // and 1024 merged rows of 8 give 8192. The slab row is the exception: its 64 rows hold only
    // 16384 of the features at a time, which makes 1 << 20 floats.
    std::int64_t merged_rows, block_rows, state_floats, staging_floats;
    bool result_beyond_cache, stream_result;
};

// The buffers stay within max(one row, 1 MiB) beside the result; results of
// 16 MiB or more are beyond the cache, and streamed where the lanes can.
const Buffers buffers[] = {
    {"C order, wide rows: one row at a time", avx2, stored(32, 500, 256, "btd"), 1, 1, 256, 0, false, false},
    {"time-major: a page of rows", avx2, stored(32, 500, 256, "tbd"), 1, 4, 1024, 0, false, false},
    {"time-major, 64 features: a page of rows", avx2, stored(32, 500, 64, "tbd"), 1, 16, 1024, 0, false, false},
    {"narrow rows: eight chains in flight", sse2, stored(9, 40, 3, "btd"), 1, 3, 9, 0, false, false},
    {"Fortran order: 64 rows of every feature", avx2, stored(64, 16, 1024, "dtb"), 1, 64, 65536, 0, false, false},
    {"Fortran order: a slab of features", avx2, stored(64, 2, 1 << 20, "dtb"), 1, 64, 1 << 20, 0, true, true},
    {"time-fastest: a staging block", avx2, stored(8, 300, 17, "bdt"), 1, 1, 17, 8192, false, false},
    {"time-fastest, over the budget: one row", avx2, stored(2, 16, 300000, "bdt"), 1, 1, 300000, 0, true, true},
    {"single step: rows merged", avx2, stored(65536, 1, 8, "btd"), 1024, 1, 8192, 0, false, false},
    {"single step, 3 rows: merged into one", avx2, stored(3, 1, 5, "btd"), 3, 1, 15, 0, false, false},
    {"single step, strided features: merged", avx2, stored(16, 1, 8, "btd", 2), 16, 1, 128, 0, false, false},
    {"single step, initial state strided: not merged", avx2,
     ScanLayout{16, 1, 8, {32, 32, 4}, {32, 32, 4}, {64, 4}}, 1, 1, 8, 0, false, false},
    {"a large result streams", avx2, stored(64, 65536, 1, "btd"), 1, 8, 8, 0, true, true},
    {"a large result streams on SSE2", sse2, stored(64, 65536, 1, "btd"), 1, 8, 8, 0, true, true},
    {"the portable lane never streams", portable, stored(64, 65536, 1, "btd"), 1, 8, 8, 0, true, false},
    {"NEON never streams", neon, stored(64, 65536, 1, "btd"), 1, 8, 8, 0, true, false},
    {"just under the streaming size", avx2, stored(64, 65535, 1, "btd"), 1, 8, 8, 0, false, false},
};

void check_buffers() {
    for (const Buffers &b : buffers) {
        const ScanPlan plan = snn::scan::plan_scan(b.lanes, b.layout);
        // The labels take 51 characters and each of the four counts at most 20, so 160 leaves room
        // for the flags and the terminator.
        char got[160];
        std::snprintf(got, sizeof got, "merged %lld, block %lld, state %lld, staging %lld, beyond %d, stream %d",
                      static_cast<long long>(plan.merged_rows), static_cast<long long>(plan.block_rows),
                      static_cast<long long>(plan.state_floats), static_cast<long long>(plan.staging_floats),
                      plan.result_beyond_cache, plan.stream_result);
        char want[160];
        // Must keep the same format string as `got`, since the two texts are compared as a whole.
        // In return, a failure shows all six figures side by side.
        std::snprintf(want, sizeof want, "merged %lld, block %lld, state %lld, staging %lld, beyond %d, stream %d",
                      static_cast<long long>(b.merged_rows), static_cast<long long>(b.block_rows),
                      static_cast<long long>(b.state_floats), static_cast<long long>(b.staging_floats),
                      b.result_beyond_cache, b.stream_result);
        expect(std::strcmp(got, want) == 0, std::string(b.name) + ": " + got + ", expected " + want);
        // Both buffers count against the budget together. The time-fastest staging block needs (17
        // + 8192) * 4 = 32836 bytes.
        const std::int64_t bytes = (plan.state_floats + plan.staging_floats) * 4;
        const std::int64_t row_bytes = plan.features * 4;
        // A row larger than the budget raises the limit to its own size, as one row must fit in
        // any case. A row of 1 << 20 features is 4 MiB, and the slab of that layout uses exactly
        // that much.
        expect(bytes <= (row_bytes > snn::scan::scratch_budget_bytes ? row_bytes : snn::scan::scratch_budget_bytes),
               std::string(b.name) + ": buffers over the budget");
    }
}

// The cache size is the plan's input: a 4 MiB result is in a 16 MiB cache,
// and beyond a 1 MiB one.
void check_cache_sizes() {
    // 64 * 16384 * 1 floats of 4 bytes are 4194304 bytes, a quarter of the size at which `buffers`
    // expects streaming.
    const ScanLayout four_mib = stored(64, 16384, 1, "btd");
    const ScanPlan planned = snn::scan::plan_scan(avx2, four_mib);
    // Only the cache size differs from the call above, so a different answer can come from nothing
    // else.
    const ScanPlan small_cache = snn::scan::plan_scan(avx2, four_mib, {std::int64_t{1} << 20});
    expect(!planned.result_beyond_cache && !planned.stream_result, "a 4 MiB result stays in the planned cache");
    expect(small_cache.result_beyond_cache && small_cache.stream_result, "a 4 MiB result streams past a 1 MiB cache");
}

// The table's capabilities are the kernels' own.
void check_kernels() {
    // Holds pointers where check_paths holds references, so that a name with no entry can be told
    // apart as null.
    const struct {
        const char *name;
        const LaneCapabilities *lanes;
    } declared[] = {{"portable", &portable}, {"sse2", &sse2}, {"neon", &neon}, {"avx2", &avx2}};
    // Walks the kernels registered in this build. An entry of `declared` whose kernel is not
    // registered is no failure, and its lanes are still planned for in the other checks.
    for (const snn::scan::Kernel *kernel : snn::scan::registered_kernels()) {
        const LaneCapabilities *want = nullptr;
        for (const auto &d : declared) {
            if (std::strcmp(d.name, kernel->name) == 0) {
                want = d.lanes;
            }
        }
        // The null test comes first, so a kernel missing from the table is reported as a failure
        // and not dereferenced.
        expect(want != nullptr && same_lanes(kernel->lanes, *want),
               std::string("the ") + kernel->name + " kernel's lanes are the table's");
    }
    // The loop above would pass on an empty registry; this check would not.
    expect(snn::scan::kernel_named("portable") != nullptr, "every build has the portable kernel");
}

} // namespace

// The checks do not depend on each other's results. check_kernels goes first, so a table that
// disagrees with the real kernels is reported ahead of the plans made from it.
int main() {
    check_kernels();
    check_paths();
    check_buffers();
    check_cache_sizes();
    std::printf("scan plan: %zu layouts on 4 kernels' lanes, %zu buffer plans, %d failed\n",
                sizeof paths / sizeof paths[0], sizeof buffers / sizeof buffers[0], failures);
    // Any failed check makes the process exit with 1, which is how ctest sees it.
    return failures == 0 ? 0 : 1;
}
