// The administrative endpoints that exist from API version 2 on: the load-balancer node list
// handed to the one local cluster, the configuration reload of one or every cluster the
// caller may use, and the metrics scrape. The first two answer later from plugin-manager
// threads; the scrape answers at once.

#ifndef LAUNCHER_ADMIN_ENDPOINTS_HPP
#define LAUNCHER_ADMIN_ENDPOINTS_HPP

#include <memory>

namespace job_launcher {
class RoutingConnectionContext;
}

namespace job_launcher::metrics {
class LauncherMetrics;
}

namespace job_launcher::api::v2 {

// POST /loadBalancerNodes {"nodes": [...], "cluster": optional}: administrators only (401
// otherwise, whatever the body); 200 {} once the plugin took the list.
void setLoadBalancerNodes(const std::shared_ptr<RoutingConnectionContext>& context);
// POST /config/reload, an empty body or {"cluster": optional, "*" by default}: 200 {} when
// every addressed plugin reloaded; 500 with [{"cluster", "errorType", "errorMessage"}], in
// cluster-name order, for those that reported a failure with a message.
void reloadConfig(const std::shared_ptr<RoutingConnectionContext>& context);
// GET /metrics: the metrics in the text exposition format 0.0.4, with the launcher's memory
// use refreshed first.
void getMetrics(const std::shared_ptr<RoutingConnectionContext>& context,
                const std::shared_ptr<metrics::LauncherMetrics>& metrics);

}  // namespace job_launcher::api::v2

#endif  // LAUNCHER_ADMIN_ENDPOINTS_HPP
