// Registration of the launcher's metric families: every name gets the launcher's prefix.

#ifndef LAUNCHER_SRC_METRIC_FAMILIES_HPP
#define LAUNCHER_SRC_METRIC_FAMILIES_HPP

#include <string>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <launcher/LauncherMetrics.hpp>

namespace job_launcher::metrics::detail {

// The returned reference points into the registry and is valid only as long as the registry lives.
// In a registry with merge behaviour, as LauncherMetrics creates, registering the same name and
// help again returns the existing family instead of throwing.
inline prometheus::Family<prometheus::Counter>& counterFamily(prometheus::Registry& registry,
                                                              const std::string& baseName,
                                                              const std::string& help) {
  return prometheus::BuildCounter()
      .Name(metricNamePrefix() + baseName)
      .Help(help)
      .Register(registry);
}

// Callers add a series for each label set they need; build_info, for example, is registered here
// and gets its version label from the caller.
inline prometheus::Family<prometheus::Gauge>& gaugeFamily(prometheus::Registry& registry,
                                                          const std::string& baseName,
                                                          const std::string& help) {
  return prometheus::BuildGauge().Name(metricNamePrefix() + baseName).Help(help).Register(registry);
}

// No bucket bounds are given here, because a histogram takes them when a series is added. Callers
// must pass the same bounds for each series of a family, or their buckets cannot be aggregated.
inline prometheus::Family<prometheus::Histogram>& histogramFamily(prometheus::Registry& registry,
                                                                  const std::string& baseName,
                                                                  const std::string& help) {
  return prometheus::BuildHistogram()
      .Name(metricNamePrefix() + baseName)
      .Help(help)
      .Register(registry);
}

// A gauge family with its one unlabelled series, which starts at 0.
inline prometheus::Gauge& unlabelledGauge(prometheus::Registry& registry,
                                          const std::string& baseName, const std::string& help) {
  // The empty label set identifies a single series, so a repeated call on the same family yields
  // the same gauge.
  return gaugeFamily(registry, baseName, help).Add({});
}

}  // namespace job_launcher::metrics::detail

#endif  // LAUNCHER_SRC_METRIC_FAMILIES_HPP
