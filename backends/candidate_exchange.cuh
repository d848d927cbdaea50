#pragma once

// How a tensor-core search turns MMA accumulators into candidate XORs. The
// tiled MMA scatters a thread's 128 accumulator cells over the tile, while a
// candidate (the cells whose transcript one thread keeps) is a family's shape
// (candidate_family.h); so at every fold each thread XORs its values per
// candidate they belong to and adds these partial XORs into the owners'
// exchange words in shared memory, and each owner reads its word after the
// next barrier.
//
// The grouping is static. A thread's cells are its first cell plus a fixed
// offset per value (the fragment's layout), and for every configuration built
// here the candidate of a cell depends on the thread only through that first
// cell: the values that share a candidate in thread 0 share one in every
// thread, and their cell numbers there differ by the same amounts. So the
// groups, each group's first value and each value's cell number relative to
// it are computed once at compile time from thread 0, and only each group's
// owner and first cell number are computed per thread. tests/backends checks
// the premise for every thread of every configuration.

#include <cstdint>
#include <cute/tensor.hpp>

#include "backends/tensor_core_tiles.cuh"

namespace korvane::tc {

template <class Tile, class Family>
struct CandidateGroups {
  static constexpr int kValues = Tile::kValuesPerThread;
  // value -> (row, column) offset from the thread's first cell
  using CellLayout = typename decltype(owned_cells<Tile>(0))::layout_type;

  struct Table {
    int group[kValues];        // the group of each value
    int first[kValues];        // a value of each group (the first), for groups < count
    int cell_offset[kValues];  // the value's cell number in its candidate minus that of its group's first value
    int count;
  };

  static constexpr int cell_number(int v) {
    const auto cell = CellLayout{}(v);
    return Family::cell(static_cast<int>(get<0>(cell)), static_cast<int>(get<1>(cell)));
  }

  static constexpr Table make_table() {
    Table table{};
    int owners[kValues] = {};
    for (int v = 0; v < kValues; ++v) {
      const auto cell = CellLayout{}(v);
      const int owner = Family::owner(static_cast<int>(get<0>(cell)), static_cast<int>(get<1>(cell)));
      int g = 0;
      while (g < table.count && owners[g] != owner) ++g;
      if (g == table.count) {
        owners[g] = owner;
        table.first[g] = v;
        ++table.count;
      }
      table.group[v] = g;
      table.cell_offset[v] = cell_number(v) - cell_number(table.first[g]);
    }
    return table;
  }

  static constexpr Table kTable = make_table();
  static constexpr int kGroups = kTable.count;
};

// part[g] = XOR of the thread's accumulator values of group g.
template <class Groups, class Accumulators>
CUTE_DEVICE void xor_by_group(const Accumulators& acc, uint32_t (&part)[Groups::kGroups]) {
  CUTE_UNROLL
  for (int g = 0; g < Groups::kGroups; ++g) part[g] = 0;
  for_each(make_int_sequence<Groups::kValues>{}, [&](auto v) {
    constexpr int kValue = decltype(v)::value;
    constexpr int kGroup = Groups::kTable.group[kValue];
    part[kGroup] ^= static_cast<uint32_t>(acc(kValue));
  });
}

}  // namespace korvane::tc
