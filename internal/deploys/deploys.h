// The runner's side of deployments: the two questions the hub asks a
// device that runs them ("deploy_logs", "deploy_containers"), answered
// with the deploy executor, and the executor itself as the runner's
// DeployExecutor. The runner hands "deploy" frames to that executor on
// its own; only a device with an executor and the tag "deploy" serves
// anything, every other one says it runs no deployments.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/host/host.h"
#include "internal/host/module.h"
#include "internal/host/peers.h"

namespace varnel::vadeploy {
class Executor;
}

namespace varnel::runner {

// The answer of a device that runs no deployments.
inline constexpr std::string_view kNoDeployments = "This device runs no deployments.";

class Deployments : public Module {
 public:
  // `executor` may be null: then every question is refused.
  Deployments(Host& host, std::shared_ptr<DeployExecutor> executor, std::vector<std::string> tags);
  std::string_view name() const override { return "deployments"; }
  Handlers handlers() override;

 private:
  Response logs(const Context& ctx, const Ask& a);
  Response containers(const Context& ctx, const Ask& a);

  // Constant after construction.
  Host& host_;
  const std::shared_ptr<DeployExecutor> executor_;
  const std::vector<std::string> tags_;
};

// The deploy executor as the runner reaches it.
std::shared_ptr<DeployExecutor> ExecutorSeam(std::shared_ptr<vadeploy::Executor> executor);

}  // namespace varnel::runner
