// Reads a 10000-block chain from text and verifies it (every record's rules and signature,
// linkage, every transaction against the definition); prints blocks per second.
//
//   bench_chain_read [blocks]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_info.hpp"
#include "control/network_chain.hpp"

using namespace qv;
using namespace qv::control;

int main(int argc, char** argv) {
    qv::bench::print_build_info();
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    crypto::Seed seed{};
    // The two seeds differ only in their first byte, which gives the owner and the relay different
    // keys that are the same in each run.
    seed[0] = 1;
    const auto owner = crypto::SecretKey::from_seed(seed);
    seed[0] = 2;
    const NodeId relay = crypto::SecretKey::from_seed(seed).public_key();

    std::vector<SignedBlock> blocks;
    blocks.reserve(count);
    AddNode add;
    add.node.id = relay;
    add.node.name = "relay";
    // The first block has height 0 and an all-zero previous id. It adds the relay, which the
    // SetTags of the later blocks refer to.
    blocks.push_back(block_new(owner, 0, BlockId{}, 1'700'000'000'000, {add}));
    for (std::uint64_t h = 1; h < count; ++h) {
        // The number cycles through 0 to 999, so neighbouring blocks carry different tags: block
        // 999 sets t999 and block 1000 sets t0.
        SetTags tags{relay, {"t" + std::to_string(h % 1000), "eu"}};
        // Needs the id of the block before it, so the chain can only be built in order. Timestamps
        // rise by 1 ms per block.
        blocks.push_back(block_new(owner, h, blocks.back().id(), 1'700'000'000'000 + h, {tags}));
    }
    const std::string text = chain_to_text(blocks);

    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    auto read = blocks_from_text(text);
    auto t1 = clock::now();
    // Starts again from the text, so this figure includes the reading too. What it takes beyond
    // the first figure is roughly the cost of verifying the chain.
    auto chain = chain_from_text<Definition>(text);
    auto t2 = clock::now();
    if (!read || !chain) {
        std::fprintf(stderr, "reading failed: %s\n",
                     !read ? read.error().to_string().c_str() : to_string(chain.error()).c_str());
        return 1;
    }
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::printf("chain of %llu blocks, %zu bytes of text\n", static_cast<unsigned long long>(count),
                text.size());
    std::printf("read and check records: %.3f s, %.0f blocks/s\n", secs(t1 - t0), count / secs(t1 - t0));
    std::printf("read and verify chain:  %.3f s, %.0f blocks/s\n", secs(t2 - t1), count / secs(t2 - t1));
    return 0;
}
