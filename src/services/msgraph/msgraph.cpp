#include "services/msgraph/msgraph.h"

#include "platform/http/client.h"
#include "services/msgraph/graph_requests.h"

namespace ov::services {

std::shared_ptr<http::Client> MSGraphService::http() {
  if (!http_) http_ = ctx.httpClient(ctx.httpOptions());
  return http_;
}

GraphClient MSGraphService::graphClient(std::string token) {
  return GraphClient(http(), std::move(token), ctx.endpoints.graphBase, ctx.now, ctx.secrets,
                     grant_);
}

}  // namespace ov::services
