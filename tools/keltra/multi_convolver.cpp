#include "multi_convolver.h"

#include "command_line.h"
#include "memory_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <set>
#include <string>

namespace keltra_tool {

namespace {

// The channels of one engine, by their numbers in the file.
struct GroupChannels {
  std::vector<int> inputs;
  std::vector<int> outputs;
};

// Splits the paths into groups that share no channel (the connected parts of
// the graph of inputs and outputs the paths join), cut where a group would
// exceed the engine's channels. Outputs no path reaches belong to none.
std::vector<GroupChannels> plan_groups(const Routing &routing) {
  // Union-find over inputs 0 .. inputs-1 and outputs inputs .. inputs+outputs-1.
  std::vector<int> parent(static_cast<size_t>(routing.inputs + routing.outputs));
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](int v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  for (const Path &path : routing.paths) {
    parent[root(path.input)] = root(routing.inputs + path.output);
  }

  // Each output's inputs; outputs of one part in ascending order.
  std::vector<std::set<int>> feeding(static_cast<size_t>(routing.outputs));
  for (const Path &path : routing.paths) feeding[path.output].insert(path.input);

  std::vector<GroupChannels> groups;
  std::vector<int> open(parent.size(), -1);  // part root -> the group filling up
  constexpr size_t most = KELTRA_CONVM_MAX_CHANNELS;
  for (int o = 0; o < routing.outputs; ++o) {
    if (feeding[o].empty()) continue;
    const int part = root(routing.inputs + o);
    if (feeding[o].size() > most) {
      throw Failure("output channel " + std::to_string(o + 1) + " sums more than " +
                    std::to_string(most) + " input channels");
    }
    if (open[part] >= 0) {
      GroupChannels &group = groups[open[part]];
      std::set<int> inputs(group.inputs.begin(), group.inputs.end());
      inputs.insert(feeding[o].begin(), feeding[o].end());
      if (group.outputs.size() < most && inputs.size() <= most) {
        group.inputs.assign(inputs.begin(), inputs.end());
        group.outputs.push_back(o);
        continue;
      }
    }
    open[part] = static_cast<int>(groups.size());
    groups.push_back({std::vector<int>(feeding[o].begin(), feeding[o].end()), {o}});
  }
  return groups;
}

int position(const std::vector<int> &channels, int channel) {
  return static_cast<int>(std::find(channels.begin(), channels.end(), channel) - channels.begin());
}

}  // namespace

MultiConvolver::MultiConvolver(const Planes &filters, long long taps, const Routing &routing,
                               long long block)
    : block_(block) {
  try {
    for (GroupChannels &channels : plan_groups(routing)) {
      Group group;
      group.inputs = std::move(channels.inputs);
      group.outputs = std::move(channels.outputs);
      const size_t inputs = group.inputs.size();
      const size_t n = static_cast<size_t>(taps);
      // The engine's matrix: path (i, o) at (o * inputs + i) * taps; a
      // path the routing lacks stays zero and costs the engine nothing.
      std::vector<float> coef(inputs * group.outputs.size() * n, 0.0f);
      for (const Path &path : routing.paths) {
        const int o = position(group.outputs, path.output);
        if (o == static_cast<int>(group.outputs.size())) continue;
        const size_t i = static_cast<size_t>(position(group.inputs, path.input));
        float *target = coef.data() + (static_cast<size_t>(o) * inputs + i) * n;
        const float *source = filters[path.filter].data();
        for (size_t k = 0; k < n; ++k) target[k] += source[k];
      }
      group.engine = keltra_convm_create(coef.data(), taps, static_cast<sample_count>(inputs),
                                         static_cast<sample_count>(group.outputs.size()), block);
      if (group.engine == nullptr) {
        const int error = errno;
        if (error == ENOMEM) {
          throw Failure(out_of_memory_message("an impulse response of " + std::to_string(taps) +
                                              " frames"));
        }
        throw Failure("cannot make a convolution engine: " + std::string(std::strerror(error)));
      }
      groups_.push_back(std::move(group));
    }
    std::vector<bool> reached(static_cast<size_t>(routing.outputs), false);
    for (const Path &path : routing.paths) reached[path.output] = true;
    for (int o = 0; o < routing.outputs; ++o) {
      if (!reached[o]) unreached_.push_back(o);
    }
  } catch (...) {
    for (Group &group : groups_) keltra_convm_destroy(group.engine);
    throw;
  }
}

MultiConvolver::~MultiConvolver() {
  for (Group &group : groups_) keltra_convm_destroy(group.engine);
}

void MultiConvolver::process(const Planes &in, Planes &out) {
  for (Group &group : groups_) {
    in_pointers_.clear();
    out_pointers_.clear();
    for (int i : group.inputs) in_pointers_.push_back(in[i].data());
    for (int o : group.outputs) out_pointers_.push_back(out[o].data());
    if (keltra_convm_process(in_pointers_.data(), out_pointers_.data(), block_, group.engine) != 0) {
      throw Failure("the convolution engine refused a block: " + std::string(std::strerror(errno)));
    }
  }
  for (int o : unreached_) std::fill(out[o].begin(), out[o].begin() + block_, 0.0f);
}

double MultiConvolver::memory_needed(long long taps, const Routing &routing, long long block) {
  // The engine's own figure, per engine: about 8 n bytes per path and per
  // input, and 100 times its largest partition (at most 65536) per channel;
  // and, while an engine is made, its matrix of filters (4 n bytes per
  // input and output pair).
  const double n = static_cast<double>(taps);
  const double largest = static_cast<double>(std::min<long long>(65536, std::max(block, taps)));
  double engines = 0.0;
  double matrix = 0.0;
  for (const GroupChannels &group : plan_groups(routing)) {
    const double inputs = static_cast<double>(group.inputs.size());
    const double outputs = static_cast<double>(group.outputs.size());
    double paths = 0.0;
    for (const Path &path : routing.paths) {
      if (std::find(group.outputs.begin(), group.outputs.end(), path.output) != group.outputs.end()) {
        paths += 1.0;
      }
    }
    engines += 8.0 * n * (paths + inputs) + 100.0 * largest * (inputs + outputs);
    matrix = std::max(matrix, 4.0 * n * inputs * outputs);
  }
  return engines + matrix;
}

}  // namespace keltra_tool
