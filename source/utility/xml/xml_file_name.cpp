/*
 * Reference-counted, immutable file name text: copies share one Block and increment its atomic
 * count, the last release deletes it, and a moved-from name has no block and reads as the empty
 * value. Handout adds counts in batches of 4096, and its destructor takes back whatever part of
 * the batch is still spare.
 */
#include <atomic>
#include <string>
#include <utility>

#include "ostrelx/utility/xml.h"

namespace ost {

struct XMLFileName::Block {
    explicit Block(std::string path) : text(std::move(path)) {}
    std::atomic<std::uint32_t> users{1};
    const std::string text;
};

XMLFileName::XMLFileName(std::string path) : block_(new Block(std::move(path))) {}

XMLFileName::XMLFileName(const XMLFileName& other) noexcept : block_(other.block_) {
    if (block_) block_->users.fetch_add(1, std::memory_order_relaxed);
}

XMLFileName::XMLFileName(XMLFileName&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

XMLFileName& XMLFileName::operator=(const XMLFileName& other) noexcept {
    // Copy-and-swap: assigning a name to itself is harmless, and the old block is released when
    // copy is destroyed.
    XMLFileName copy(other);
    std::swap(block_, copy.block_);
    return *this;
}

XMLFileName& XMLFileName::operator=(XMLFileName&& other) noexcept {
    XMLFileName taken(std::move(other));
    std::swap(block_, taken.block_);
    return *this;
}

XMLFileName::~XMLFileName() {
    // acq_rel ensures that the thread which deletes the block sees every other user's use of it as
    // finished.
    if (block_ && block_->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
}

namespace {
constexpr std::uint32_t handout_batch = 4096;
}  // namespace

XMLFileName::Handout::~Handout() {
    if (name_.block_ && spare_ > 0) name_.block_->users.fetch_sub(spare_, std::memory_order_relaxed);
}

void XMLFileName::Handout::count_batch() noexcept {
    // A name without a block has no users to count.
    if (name_.block_) name_.block_->users.fetch_add(handout_batch, std::memory_order_relaxed);
    // Set even without a block, where the destructor then subtracts nothing.
    spare_ = handout_batch;
}

const std::string& XMLFileName::text() const { return block_ ? block_->text : xml_empty_value(); }

}  // namespace ost
