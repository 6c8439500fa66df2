#include "internal/deploys/deploys.h"

#include "internal/vadeploy/vadeploy.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kNotListed = "The containers could not be listed: ";

class ExecutorAdapter : public DeployExecutor {
 public:
  explicit ExecutorAdapter(std::shared_ptr<vadeploy::Executor> x) : x_(std::move(x)) {}
  void Start(const Context& ctx, const link::DeployJob& job) override { x_->Start(ctx, job); }
  Result<std::string> AppLogs(const Context& ctx, const link::DeployLogsAsk& ask) override {
    return x_->AppLogs(ctx, ask);
  }
  Result<std::vector<link::DeployContainer>> Containers(const Context& ctx,
                                                        const std::string& environment) override {
    return x_->Containers(ctx, environment);
  }

 private:
  const std::shared_ptr<vadeploy::Executor> x_;
};

}  // namespace

Deployments::Deployments(Host& host, std::shared_ptr<DeployExecutor> executor, std::vector<std::string> tags)
    : host_(host), executor_(std::move(executor)), tags_(std::move(tags)) {}

Handlers Deployments::handlers() {
  Handlers h;
  h["deploy_logs"] = [this](const Context& ctx, const Ask& a) { return logs(ctx, a); };
  h["deploy_containers"] = [this](const Context& ctx, const Ask& a) { return containers(ctx, a); };
  return h;
}

// Both questions run on the request's own worker, which the dispatch
// starts for every request, so a slow docker holds up nothing else.
Response Deployments::logs(const Context& ctx, const Ask& a) {
  Result<std::optional<link::DeployLogsAsk>> ask = link::DecodeSub<link::DeployLogsAsk>(a.req.deploy_logs);
  if (!RunsDeployments(executor_, tags_) || !ask || !*ask) return link::Refuse(std::string(kNoDeployments));
  Result<std::string> text = executor_->AppLogs(ctx, **ask);
  if (!text) return link::Refuse(text.error().message());
  return Answer(link::DeployLogsAnswer{std::move(*text)});
}

Response Deployments::containers(const Context& ctx, const Ask& a) {
  Result<std::optional<link::DeployContainersAsk>> ask =
      link::DecodeSub<link::DeployContainersAsk>(a.req.deploy_containers);
  if (!RunsDeployments(executor_, tags_) || !ask || !*ask) return link::Refuse(std::string(kNoDeployments));
  Result<std::vector<link::DeployContainer>> list = executor_->Containers(ctx, (*ask)->environment);
  if (!list) {
    host_.log().Info("runner: the containers could not be listed",
                     {{"environment", (*ask)->environment}, {"err", list.error()}});
    return link::Refuse(std::string(kNotListed) + list.error().message());
  }
  return Answer(link::DeployContainers{std::move(*list)});
}

std::shared_ptr<DeployExecutor> ExecutorSeam(std::shared_ptr<vadeploy::Executor> executor) {
  return std::make_shared<ExecutorAdapter>(std::move(executor));
}

}  // namespace varnel::runner
