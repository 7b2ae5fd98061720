#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

// A first-in first-out list in one block of memory, grown by doubling up to
// the most it is ever asked to hold and never past it. A deque takes a
// block of 512 bytes and a map for its first item, which most of the
// program's lists (a transcript of a few lines in every window) never fill;
// here a few items take a few items' room, and a list at its cap holds
// exactly its cap.
template <typename T> class TRing {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved as bytes");

public:
    // AMost: the most items held at once.
    explicit TRing(std::size_t AMost) : FMost(std::max<std::size_t>(AMost, 1)) {}
    TRing(const TRing &) = delete;
    TRing &operator=(const TRing &) = delete;

    std::size_t size() const { return FSize; }
    bool empty() const { return FSize == 0; }
    std::size_t capacity() const { return FCapacity; }

    // AIndex counts from the oldest item.
    T &operator[](std::size_t AIndex) { return FItems[Slot(AIndex)]; }
    const T &operator[](std::size_t AIndex) const { return FItems[Slot(AIndex)]; }
    const T &front() const { return FItems[FHead]; }

    void push_back(const T &AItem)
    {
        if (FSize == FCapacity)
            Grow();
        FItems[Slot(FSize)] = AItem;
        ++FSize;
    }
    void pop_front()
    {
        FHead = FHead + 1 == FCapacity ? 0 : FHead + 1;
        --FSize;
    }
    // Gives the memory back too.
    void clear()
    {
        FItems.reset();
        FCapacity = FSize = FHead = 0;
    }

private:
    std::size_t Slot(std::size_t AIndex) const
    {
        const std::size_t at = FHead + AIndex;
        return at < FCapacity ? at : at - FCapacity;
    }
    void Grow()
    {
        constexpr std::size_t First = 4;
        // Past the most it was said to hold it doubles on: a wrong bound
        // costs room, never items.
        std::size_t capacity = FCapacity < FMost ? std::min(std::max(FCapacity * 2, First), FMost) : FCapacity * 2;
        // A block larger than the C library keeps in its heap is made once,
        // for the bound: its pages cost memory only as items are written
        // into them, and no such block is freed on the way, which would
        // make the library keep later large blocks in its heap, where they
        // do not go back to the system when freed.
        if (capacity < FMost && capacity * sizeof(T) > HeapedBytes)
            capacity = FMost;
        auto items = std::make_unique_for_overwrite<T[]>(capacity);
        // The oldest first, from where it lies to the block's end, then the
        // rest from the block's start.
        const std::size_t tail = std::min(FSize, FCapacity - FHead);
        if (tail > 0)
            std::memcpy(items.get(), FItems.get() + FHead, tail * sizeof(T));
        if (FSize > tail)
            std::memcpy(items.get() + tail, FItems.get(), (FSize - tail) * sizeof(T));
        FItems = std::move(items);
        FCapacity = capacity;
        FHead = 0;
    }

    // Below the size at which the C library maps a block of its own.
    static constexpr std::size_t HeapedBytes = 64 * 1024;

    std::unique_ptr<T[]> FItems;
    std::size_t FMost;
    std::size_t FCapacity = 0;
    std::size_t FSize = 0;
    std::size_t FHead = 0;
};
