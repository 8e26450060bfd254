// The dense product (dense_product.hpp) on this kernel's lanes: blocks of up
// to four rows by two vectors of columns, whose sums over n stay in
// registers while each weight row is read once per block.
#include "nn/dense_product.hpp"

#include <algorithm>

#include "nn/kernel_lanes.hpp"
#include "nn/thread_pool.hpp"
#include "scan/float_load.hpp"
#include "scan/force_inline.hpp"

namespace snn {
namespace nn {
namespace QUORVEL_KERNEL {
namespace {

constexpr Index product_block_rows = 4;
// How many rows of W ahead a block asks the cache for.
constexpr Index prefetch_rows = 8;

// Rows [r0, r0 + Rows), columns [k, k + Columns*L::width).
template <class L, int Rows, int Columns>
inline void product_block(const DenseProductProblem &p, Index r0, Index k) {
    using V = typename L::vec;
    constexpr Index item = Index{sizeof(float)};
    const char *grads[Rows];
    V sums[Rows][Columns];
    QUORVEL_UNROLL
    for (int i = 0; i < Rows; ++i) {
        grads[i] = p.grads.data + (r0 + i) * p.grads.strides[0];
        QUORVEL_UNROLL
        for (int c = 0; c < Columns; ++c) {
            sums[i][c] = L::splat(-0.0f);
        }
    }
    for (Index n = 0; n < p.inner; ++n) {
        const float *row = p.weights + n * p.outputs + k;
#if defined(__GNUC__)
        // Rows of W lie a whole row apart, too far for the hardware to fetch ahead on its own.
        __builtin_prefetch(row + prefetch_rows * p.outputs);
#endif
        V w[Columns];
        QUORVEL_UNROLL
        for (int c = 0; c < Columns; ++c) {
            w[c] = L::load(row + c * L::width);
        }
        QUORVEL_UNROLL
        for (int i = 0; i < Rows; ++i) {
            const V g = L::splat(scan::load_float(grads[i] + n * item));
            QUORVEL_UNROLL
            for (int c = 0; c < Columns; ++c) {
                sums[i][c] = L::add(sums[i][c], L::mul(g, w[c]));
            }
        }
    }
    QUORVEL_UNROLL
    for (int i = 0; i < Rows; ++i) {
        float *out = p.out + (r0 + i) * p.out_stride + k;
        QUORVEL_UNROLL
        for (int c = 0; c < Columns; ++c) {
            V y = sums[i][c];
            if (p.addend.data != nullptr) {
                y = L::add(L::load(p.addend.data + (r0 + i) * p.addend.strides[0] + (k + c * L::width) * item), y);
            }
            L::store(out + c * L::width, y);
        }
    }
}

template <int Rows>
void product_rows(const DenseProductProblem &p, Index r0) {
    using L = VectorLanes;
    Index k = 0;
    for (; k + 2 * L::width <= p.outputs; k += 2 * L::width) {
        product_block<L, Rows, 2>(p, r0, k);
    }
    for (; k + L::width <= p.outputs; k += L::width) {
        product_block<L, Rows, 1>(p, r0, k);
    }
    for (; k < p.outputs; ++k) {
        product_block<PortableLanes, Rows, 1>(p, r0, k);
    }
}

} // namespace

void dense_product(const DenseProductProblem &p) {
    const Index blocks = (p.rows + product_block_rows - 1) / product_block_rows;
    const int parts = static_cast<int>(std::max<Index>(1, std::min<Index>(p.threads, blocks)));
    auto task = [&](int part) {
        for (Index b = blocks * part / parts; b < blocks * (part + 1) / parts; ++b) {
            const Index r0 = b * product_block_rows;
            switch (std::min(product_block_rows, p.rows - r0)) {
            case 4:
                product_rows<4>(p, r0);
                break;
            case 3:
                product_rows<3>(p, r0);
                break;
            case 2:
                product_rows<2>(p, r0);
                break;
            default:
                product_rows<1>(p, r0);
                break;
            }
        }
    };
    parallel_for(parts, p.threads, task);
}

} // namespace QUORVEL_KERNEL
} // namespace nn
} // namespace snn
