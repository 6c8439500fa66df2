#include "internal/link/secrets.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "internal/base/text.h"
#include "internal/link/provider.h"

namespace varnel::link {

namespace {

// Lists written with "*" are pattern lists: each word matches the whole
// name, and "*" stands for any run (also empty) of capitals, digits and "_".

constexpr std::array<std::string_view, 12> kAgentOwnKeys = {
    "OPENAI_API_KEY",
    "OPENAI_ORG_ID",
    "OPENAI_PROJECT_ID",
    "CODEX_API_KEY",
    "CODEX_ACCESS_TOKEN",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
    "AZURE_OPENAI_API_KEY",
};

constexpr std::array<std::string_view, 6> kOtherAgentKeys = {
    "CLINE_API_KEY", "FACTORY_API_KEY", "AUGMENT_SESSION_AUTH",
    "AMP_API_KEY",   "GOOSE_API_KEY",   "KIRO_API_KEY",
};

constexpr std::array<std::string_view, 295> kModelServiceKeys = {
    "ABACUS_API_KEY",
    "ABLITERATEDLLM_API_KEY",
    "ABLIT_KEY",
    "ABOVE_API_KEY",
    "ADAPTION_API_KEY",
    "ADZUKI_API_KEY",
    "AGENTROUTER_API_KEY",
    "AGNES_API_KEY",
    "AIAND_API_KEY",
    "AICORE_SERVICE_KEY",
    "AIGROW_API_KEY",
    "AIHUBMIX_API_KEY",
    "AIMLAPI_API_KEY",
    "AINETCAFE_API_KEY",
    "AIPG_API_KEY",
    "AISTUPIDLEVEL_API_KEY",
    "AIXY_API_KEY",
    "AI_GATEWAY_API_KEY",
    "AI_ROUTER_API_KEY",
    "AKI_IO_API_KEY",
    "ALIBABA_CODING_PLAN_API_KEY",
    "ALIBABA_TOKEN_PLAN_API_KEY",
    "AMBIENT_API_KEY",
    "AMD_API_KEY",
    "AMD_TOKENLAB_API_KEY",
    "ANONROUTER_API_KEY",
    "ANTHROPIC_API_KEY",
    "ANYAPI_API_KEY",
    "APIKO_API_KEY",
    "ARCEE_API_KEY",
    "ARK_API_KEY",
    "ARK_CODING_PLAN_API_KEY",
    "ATOMIC_CHAT_API_KEY",
    "AUGURE_API_KEY",
    "AURIKO_API_KEY",
    "AUTARCHO_API_KEY",
    "AZURE_API_KEY",
    "AZURE_COGNITIVE_SERVICES_API_KEY",
    "BAILING_API_TOKEN",
    "BASETEN_API_KEY",
    "BEE_API_KEY",
    "BERGET_API_KEY",
    "BLUECLAW_API_KEY",
    "BOTHUB_API_KEY",
    "BOUNDLESS_API_KEY",
    "BUMO_API_KEY",
    "BYTEPLUS_API_KEY",
    "CEDARLLM_API_KEY",
    "CEREBRAS_API_KEY",
    "CHEAPAIMODEL_API_KEY",
    "CHEAPEST_TOKEN_API_KEY",
    "CHEAPLLM_API_KEY",
    "CHUTES_API_KEY",
    "CLAUDINIO_API_KEY",
    "CLINE_API_KEY",
    "CLOUDCODE_API_KEY",
    "CLOUDFERRO_SHERLOCK_API_KEY",
    "CMD_API_KEY",
    "COHERE_API_KEY",
    "CONCENTRATE_API_KEY",
    "CONFIDENTIAL_API_KEY",
    "COPILOT_GITHUB_TOKEN",
    "CORAL_API_KEY",
    "CORTECS_API_KEY",
    "CROSSMODEL_API_KEY",
    "CRUSOE_API_KEY",
    "DAOXE_API_KEY",
    "DASHSCOPE_API_KEY",
    "DEEPINFRA_API_KEY",
    "DEEPSEEK_API_KEY",
    "DINFERENCE_API_KEY",
    "DOTHOOSH_API_KEY",
    "DOUBLEWORD_API_KEY",
    "DRUN_API_KEY",
    "EBCLOUD_API_KEY",
    "ECHO_API_KEY",
    "EDENAI_API_KEY",
    "EMPIRIOLABS_API_KEY",
    "ENGY_API_KEY",
    "ENTRIM_API_KEY",
    "EVROC_API_KEY",
    "EZKIELYNA_API_KEY",
    "FASTROUTER_API_KEY",
    "FIFTYX_API_KEY",
    "FIREWORKS_API_KEY",
    "FORTYTWO_API_KEY",
    "FREEMODEL_API_KEY",
    "FREQUENCY_API_KEY",
    "FRIENDLI_TOKEN",
    "FROGBOT_API_KEY",
    "GEMINI_API_KEY",
    "GISOO_API_KEY",
    "GMICLOUD_API_KEY",
    "GNANI_API_KEY",
    "GOOGLE_API_KEY",
    "GOOGLE_GENERATIVE_AI_API_KEY",
    "GRAPHN_API_KEY",
    "GREENPT_API_KEY",
    "GROQ_API_KEY",
    "HELICONE_API_KEY",
    "HOPPER_API_KEY",
    "HOSTINGER_ROUTER_API_KEY",
    "HPC_AI_API_KEY",
    "HUBRIS_API_KEY",
    "HUMAIN_API_KEY",
    "HYPER_API_KEY",
    "IMPOSSIBL_API_KEY",
    "INCEPTION_API_KEY",
    "INCEPTRON_API_KEY",
    "INCO_API_KEY",
    "INFERALL_API_KEY",
    "INFERENCEAPIS_API_KEY",
    "INFERENCE_API_KEY",
    "INFERENCE_COOP_API_KEY",
    "INFERRIS_API_KEY",
    "INFERSIA_API_KEY",
    "INFERX_API_KEY",
    "INFER_API_KEY",
    "INFOMANIAK_API_KEY",
    "IOINTELLIGENCE_API_KEY",
    "ISOQUANT_API_KEY",
    "ITERACOMPUTE_API_KEY",
    "JALAPENO_API_KEY",
    "JIEKOU_API_KEY",
    "JOINGONKA_API_KEY",
    "JZSTOKEN_API_KEY",
    "KELN_API_KEY",
    "KENARI_API_KEY",
    "KILO_API_KEY",
    "KIMCHI_API_KEY",
    "KIMI_API_KEY",
    "KITANI_API_KEY",
    "KLAVO_API_KEY",
    "KLOKINTEGRATION_API_KEY",
    "KOROUTER_API_KEY",
    "KOSMIK_API_KEY",
    "KUAE_API_KEY",
    "KUNAVO_API_KEY",
    "LIQUID_API_KEY",
    "LITHOSAI_API_KEY",
    "LLMGATEWAY_API_KEY",
    "LLMTR_API_KEY",
    "LMSTUDIO_API_KEY",
    "LOGITS_API_KEY",
    "LONGCAT_API_KEY",
    "LOWROUTER_API_KEY",
    "LUCIDQUERY_API_KEY",
    "LYCEUM_API_KEY",
    "LYNKR_API_KEY",
    "MAAS_API_KEY",
    "MALLARD_API_KEY",
    "MEGANOVA_API_KEY",
    "MELIOUS_API_KEY",
    "MERAGPT_API_KEY",
    "MERGE_GATEWAY_API_KEY",
    "META_MODEL_API_KEY",
    "MINIMAX_API_KEY",
    "MISTRAL_API_KEY",
    "MIXLAYER_API_KEY",
    "MOARK_API_KEY",
    "MODAL_PROXY_TOKEN",
    "MODELIS_API_KEY",
    "MODELSCOPE_API_KEY",
    "MODEL_ORACLE_API_KEY",
    "MODULAR_API_KEY",
    "MONEO_API_KEY",
    "MOONSHOT_API_KEY",
    "MORPH_API_KEY",
    "MUNITO_API_KEY",
    "NANO_GPT_API_KEY",
    "NAN_API_KEY",
    "NEARAI_API_KEY",
    "NEBIUS_API_KEY",
    "NEON_AI_GATEWAY_TOKEN",
    "NEOSMITH_API_KEY",
    "NEURALWATT_API_KEY",
    "NODECODE_API_KEY",
    "NOKEEP_API_KEY",
    "NOVA_API_KEY",
    "NOVITA_API_KEY",
    "NVIDIA_API_KEY",
    "OATHBREAKER_API_KEY",
    "OBSCURIFY_API_KEY",
    "OFOX_API_KEY",
    "OLLAMA_API_KEY",
    "OPENAI_API_KEY",
    "OPENCODE_API_KEY",
    "OPENREASON_API_KEY",
    "OPENROUTER_API_KEY",
    "OPPER_API_KEY",
    "ORCAROUTER_API_KEY",
    "OUTERLABS_API_KEY",
    "PARALONCLOUD_API_KEY",
    "PARETO_API_KEY",
    "PENDRA_API_KEY",
    "PERPLEXITY_API_KEY",
    "PHALA_AI_API_KEY",
    "PHASE_API_KEY",
    "PIONEER_API_KEY",
    "POE_API_KEY",
    "POOLSIDE_API_KEY",
    "POWERSPRING_API_KEY",
    "PRIMALABS_API_KEY",
    "PRIME_API_KEY",
    "PRIVATEMODE_API_KEY",
    "QIHANG_API_KEY",
    "QINIU_API_KEY",
    "QVAC_API_KEY",
    "RAYLINE_API_KEY",
    "REFLECTION_API_KEY",
    "REFUSELESS_API_KEY",
    "REGOLO_API_KEY",
    "RELAY_API_KEY",
    "REQUESTY_API_KEY",
    "ROUTING_RUN_API_KEY",
    "RUAPI_API_KEY",
    "RUNCRATE_API_KEY",
    "RUNINFRA_GATEWAY_KEY",
    "SAGG_API_KEY",
    "SAKANA_API_KEY",
    "SALAD_CLOUD_API_KEY",
    "SAMBANOVA_API_KEY",
    "SANDBASE_API_KEY",
    "SARVAM_API_KEY",
    "SAYGM_API_KEY",
    "SCNET_API_KEY",
    "SCX_API_KEY",
    "SENSENOVA_API_KEY",
    "SILICONFLOW_API_KEY",
    "SILICONFLOW_CN_API_KEY",
    "SOKKAN_API_KEY",
    "SPARROWCODES_API_KEY",
    "STANDARDCOMPUTE_API_KEY",
    "STEADYROUTER_API_KEY",
    "STEPFUN_API_KEY",
    "STONEY_API_KEY",
    "SUBCONSCIOUS_API_KEY",
    "SUBMODEL_INSTAGEN_ACCESS_KEY",
    "SUBQ_API_KEY",
    "SUPERBOT_API_KEY",
    "SYNTHETIC_API_KEY",
    "SYNTHORAI_API_KEY",
    "TEAMOROUTER_API_KEY",
    "TEAPOT_ROUTER_API_KEY",
    "TENCENT_CODING_PLAN_API_KEY",
    "TENCENT_TOKENHUB_API_KEY",
    "TENCENT_TOKEN_PLAN_API_KEY",
    "TENSORX_API_KEY",
    "TENSTORRENT_API_KEY",
    "THEGRID_API_KEY",
    "THEROUTER_API_KEY",
    "TINFOIL_API_KEY",
    "TINKER_API_KEY",
    "TOAPIS_API_KEY",
    "TOGETHER_API_KEY",
    "TOKENGO_API_KEY",
    "TOKENHARBOR_API_KEY",
    "TOKENIFY_API_KEY",
    "TOKENLAB_API_KEY",
    "TOKENROUTER_API_KEY",
    "TOKENWATT_API_KEY",
    "TRUSTEDROUTER_API_KEY",
    "TRUSTEDTOKENS_API_KEY",
    "UMANS_AI_API_KEY",
    "UMANS_AI_CODING_PLAN_API_KEY",
    "UNBIASED_API_KEY",
    "UNCENSURED_API_KEY",
    "UNOROUTER_API_KEY",
    "UNRESTRICTED_API_KEY",
    "UPLINKSWITCH_API_KEY",
    "UPSTAGE_API_KEY",
    "VANCINE_API_KEY",
    "VENICE_API_KEY",
    "VERDA_INFERENCE_API_KEY",
    "VISPARK_LAB_API_KEY",
    "VIVGRID_API_KEY",
    "WAFER_API_KEY",
    "WALLABY_API_KEY",
    "WALLY_API_KEY",
    "WATSONX_AI_APIKEY",
    "WATT_API_KEY",
    "XAI_API_KEY",
    "XIAOMI_API_KEY",
    "XPERSONA_API_KEY",
    "XXAPI_API_KEY",
    "ZELDOC_API_KEY",
    "ZENIFRA_AI_API_KEY",
    "ZENIFRA_AI_KEY",
    "ZENMUX_API_KEY",
    "ZEROGPU_API_KEY",
    "ZHIPU_API_KEY",
    "ZRO_API_KEY",
    "AWS_BEARER_TOKEN_BEDROCK",
    "OCI_GENAI_API_KEY",
    "SNOWFLAKE_CORTEX_PAT",
};

constexpr std::array<std::string_view, 2> kCloudProjectNames = {
    "GOOGLE_CLOUD_PROJECT",
    "GOOGLE_CLOUD_PROJECT_ID",
};

constexpr std::array<std::string_view, 15> kAlwaysCredentialPatterns = {
    "CARGO_REGISTRY_TOKEN",
    "CARGO_REGISTRIES_*_TOKEN",
    "SSH_PRIVATE_KEY",
    "SSH_KEY",
    "YARN_NPM_AUTH_TOKEN",
    "UV_PUBLISH_TOKEN",
    "UV_PUBLISH_PASSWORD",
    "UV_PUBLISH_USERNAME",
    "UV_INDEX_*_USERNAME",
    "UV_INDEX_*_PASSWORD",
    "HOMEBREW_GITHUB_API_TOKEN",
    "PGPASSWORD",
    "MYSQL_PWD",
    "SECRET_KEY_BASE",
    "AWS_ACCESS_KEY_ID",
};

constexpr std::array<std::string_view, 10> kPackageIndexPatterns = {
    "PIP_INDEX_URL",       "PIP_EXTRA_INDEX_URL",      "UV_INDEX_URL",
    "UV_EXTRA_INDEX_URL",  "UV_DEFAULT_INDEX",         "UV_INDEX",
    "NPM_CONFIG_REGISTRY", "YARN_NPM_REGISTRY_SERVER", "YARN_NPM_PUBLISH_REGISTRY",
    "BUN_CONFIG_REGISTRY",
};

constexpr std::array<std::string_view, 280> kNeverGivenPatterns = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "PWD",
    "OLDPWD",
    "TMPDIR",
    "TMP",
    "TEMP",
    "IFS",
    "ENV",
    "BASH_ENV",
    "BASH_FUNC_*",
    "BASH_LOADABLES_PATH",
    "PROMPT_COMMAND",
    "PS0",
    "PS1",
    "PS2",
    "PS3",
    "PS4",
    "PROMPT",
    "RPROMPT",
    "RPS1",
    "RPS2",
    "PROMPT2",
    "PROMPT3",
    "PROMPT4",
    "ZDOTDIR",
    "CDPATH",
    "GLOBIGNORE",
    "SHELLOPTS",
    "BASHOPTS",
    "HISTFILE",
    "MAIL",
    "MAILPATH",
    "TERM",
    "TERMCAP",
    "TERMINFO*",
    "COLORTERM",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "DBUS_*",
    "XDG_*",
    "GCONV_PATH",
    "LOCPATH",
    "NLSPATH",
    "HOSTALIASES",
    "RESOLV_HOST_CONF",
    "GLIBC_TUNABLES",
    "LD_*",
    "DYLD_*",
    "COMSPEC",
    "PATHEXT",
    "SYSTEMROOT",
    "WINDIR",
    "USERPROFILE",
    "APPDATA",
    "LOCALAPPDATA",
    "HOMEDRIVE",
    "HOMEPATH",
    "NODE_OPTIONS",
    "NODE_PATH",
    "NODE_EXTRA_CA_CERTS",
    "NODE_TLS_REJECT_UNAUTHORIZED",
    "NODE_REPL_EXTERNAL_MODULE",
    "PYTHON*",
    "PYTEST_PLUGINS",
    "PERL5*",
    "PERLLIB",
    "RUBYOPT",
    "RUBYLIB",
    "RUBYSHELL",
    "RUBYPATH",
    "LUA_INIT",
    "LUA_PATH",
    "LUA_CPATH",
    "PHPRC",
    "PHP_INI_SCAN_DIR",
    "JAVA_*",
    "JDK_JAVA_OPTIONS",
    "MAVEN_OPTS",
    "MAVEN_ARGS",
    "GRADLE_*",
    "SBT_OPTS",
    "ANT_OPTS",
    "ANT_ARGS",
    "CATALINA_OPTS",
    "ERL_AFLAGS",
    "ERL_FLAGS",
    "ERL_ZFLAGS",
    "ELIXIR_ERL_OPTIONS",
    "VIMINIT",
    "GVIMINIT",
    "EXINIT",
    "MYVIMRC",
    "DOTNET_*",
    "CORECLR_*",
    "COR_*",
    "BUN_*",
    "GOAUTH",
    "GOFLAGS",
    "GOPROXY",
    "GONOSUMDB",
    "GONOSUMCHECK",
    "GONOPROXY",
    "GOSUMDB",
    "GOINSECURE",
    "GOPRIVATE",
    "GOTOOLCHAIN",
    "GOENV",
    "GOROOT",
    "GOPATH",
    "GOBIN",
    "GOCACHE",
    "GOCACHEPROG",
    "CGO_*",
    "RUSTC",
    "RUSTC_WRAPPER",
    "RUSTC_WORKSPACE_WRAPPER",
    "RUSTFLAGS",
    "RUSTDOC",
    "RUSTDOCFLAGS",
    "CARGO_*",
    "RUSTUP_*",
    "CC",
    "CXX",
    "LD",
    "CPP",
    "AR",
    "AS",
    "FC",
    "LEX",
    "YACC",
    "RM",
    "CFLAGS",
    "CXXFLAGS",
    "CPPFLAGS",
    "LDFLAGS",
    "LDLIBS",
    "ARFLAGS",
    "ASFLAGS",
    "FFLAGS",
    "LFLAGS",
    "YFLAGS",
    "TARGET_ARCH",
    "OUTPUT_OPTION",
    "MAKE",
    "MAKEFLAGS",
    "MFLAGS",
    "GNUMAKEFLAGS",
    "MAKEFILES",
    "MAKESHELL",
    "CONFIG_SITE",
    "COMPILER_PATH",
    "GCC_EXEC_PREFIX",
    "CCACHE_PREFIX*",
    "CCACHE_COMPILER",
    "CCACHE_CC",
    "NPM_CONFIG_*",
    "PIP_*",
    "UV_*",
    "COREPACK_*",
    "YARN_*",
    "PNPM_HOME",
    "BUNDLE_GEMFILE",
    "BUNDLE_PATH",
    "BUNDLE_BIN",
    "BUNDLE_APP_CONFIG",
    "HOMEBREW_*_PATH",
    "CLOUDSDK_PYTHON*",
    "FZF_*",
    "EDITOR",
    "VISUAL",
    "PAGER",
    "BROWSER",
    "FCEDIT",
    "MANPAGER",
    "MANOPT",
    "LESS",
    "LESSOPEN",
    "LESSCLOSE",
    "TAR_OPTIONS",
    "RIPGREP_CONFIG_PATH",
    "GIT_*",
    "SSH_*",
    "*EDITOR",
    "*PAGER",
    "*_RSH",
    "*_SSH",
    "*_CONNECT_PROG",
    "TEXEDIT",
    "MPEDIT",
    "HGMERGE",
    "HGRCPATH",
    "CVS_SERVER",
    "SVN_MERGE",
    "P4DIFF",
    "P4MERGE",
    "SSLKEYLOGFILE",
    "SSL_CERT_*",
    "OPENSSL_*",
    "CURL_CA_BUNDLE",
    "AWS_CA_BUNDLE",
    "REQUESTS_CA_BUNDLE",
    "*_CA_CERT",
    "*_CA_CERTS",
    "*_CA_FILE",
    "*_CA_PATH",
    "*_CAFILE",
    "*_CAPATH",
    "PGSSLROOTCERT",
    "TWINE_CERT",
    "GCE_METADATA_HOST",
    "GCE_METADATA_IP",
    "AWS_CONTAINER_CREDENTIALS_*",
    "OLLAMA_HOST",
    "*_PROXY",
    "*_PAGER",
    "*_EDITOR",
    "*_BROWSER",
    "*_ASKPASS",
    "*_COMMAND",
    "*_CMD",
    "*_SHELL",
    "*_WRAPPER",
    "*_LAUNCHER",
    "*_LINKER",
    "*_COMPILER",
    "*_EXECUTABLE",
    "*_EXECUTABLE_PATH",
    "*_BIN",
    "*_BINARY",
    "*_PRELOAD",
    "*_CA_BUNDLE",
    "*_EXEC_PATH",
    "*_EXEC_PREFIX",
    "OPENCODE_*",
    "QWEN_*",
    "CURSOR_*",
    "COPILOT_*",
    "KIMI_*",
    "GROK_*",
    "VIBE_*",
    "GOOSE_*",
    "CLINE_*",
    "KILO_*",
    "AUGMENT_*",
    "DROID_*",
    "FACTORY_*",
    "CLAUDE_*",
    "ANTHROPIC_*",
    "CODEX_*",
    "OPENAI_BASE_URL",
    "OPENAI_API_BASE",
    "OPENAI_IDENTITY_TOKEN_FILE",
    "OPENAI_FEDERATION_RULE_ID",
    "GEMINI_*",
    "GOOGLE_GEMINI_BASE_URL",
    "GOOGLE_VERTEX_BASE_URL",
    "GOOGLE_GENAI_*",
    "GOOGLE_CLOUD_LOCATION",
    "GOOGLE_CLOUD_QUOTA_PROJECT",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "GCLOUD_PROJECT",
    "CLOUDSDK_CORE_PROJECT",
    "CODE_ASSIST_ENDPOINT",
    "SEATBELT_PROFILE",
    "SANDBOX_FLAGS",
    "SANDBOX_MOUNTS",
    "SANDBOX_ENV",
    "SANDBOX_PORTS",
    "SANDBOX_SET_UID_GID",
    "BUILD_SANDBOX",
    "CLOUD_SHELL",
    "AGY_*",
    "ANTIGRAVITY_*",
    "VARNEL_*",
    "ELECTRON_*",
};

constexpr std::array<std::string_view, 81> kEndpointPatterns = {
    "HOMEBREW_*",
    "DENO_*",
    "TF_CLI_*",
    "CLOUDSDK_*",
    "OTEL_EXPORTER_*",
    "BUNDLE_MIRROR__*",
    "AWS_ENDPOINT_URL*",
    "HF_ENDPOINT",
    "VAULT_ADDR",
    "DOCKER_HOST",
    "CONTAINER_HOST",
    "GH_HOST",
    "GITLAB_HOST",
    "GITLAB_URI",
    "DATABRICKS_HOST",
    "KUBECONFIG",
    "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "DOCKER_CONFIG",
    "DOCKER_CONTEXT",
    "GOWORK",
    "GOMODCACHE",
    "PKG_CONFIG",
    "PKG_CONFIG_PATH",
    "CLASSPATH",
    "GEM_HOME",
    "GEM_PATH",
    "VIRTUAL_ENV",
    "PYTEST_ADDOPTS",
    "INPUTRC",
    "FPATH",
    "ZSH_CUSTOM",
    "STARSHIP_CONFIG",
    "CURL_HOME",
    "WGETRC",
    "COMPOSER_HOME",
    "HELM_PLUGINS",
    "CMAKE_TOOLCHAIN_FILE",
    "DEVELOPER_DIR",
    "SDKROOT",
    "TOOLCHAINS",
    "SENTRY_URL",
    "SONAR_HOST_URL",
    "AZURE_AUTHORITY_HOST",
    "GITHUB_API_URL",
    "GITHUB_HOST",
    "GITHUB_SERVER_URL",
    "GITHUB_GRAPHQL_URL",
    "BUILDKIT_HOST",
    "KUBERNETES_SERVICE_HOST",
    "KUBERNETES_SERVICE_PORT",
    "MYSQL_HOST",
    "MYSQL_TCP_PORT",
    "CLOUD_ML_REGION",
    "*_BASE_URL",
    "*_API_URL",
    "*_API_HOST",
    "*_HOSTED_URL",
    "*_TOKEN_URL",
    "*_LOGIN_URL",
    "*_EMULATOR_HOST",
    "*_BACKEND_URL",
    "PUB_HOSTED_URL",
    "FLUTTER_GIT_URL",
    "JSR_URL",
    "PDM_PYPI_URL",
    "RUBYGEMS_HOST",
    "GL_HOST",
    "FIREBASE_GOOGLE_URL",
    "OP_CONNECT_HOST",
    "GITHUB_ENTERPRISE_URL",
    "HEROKU_HOST",
    "CODECOV_URL",
    "PGHOST",
    "PGHOSTADDR",
    "PGSERVICE",
    "PGSERVICEFILE",
    "PGPASSFILE",
    "PGSSLCERT",
    "PGSSLKEY",
    "PGSSLCRL",
};

constexpr std::array<std::string_view, 28> kConnectionPatterns = {
    "DATABASE_URL", "*_DATABASE_URL", "DB_URL",     "REDIS_URL",  "*_REDIS_URL",  "MONGODB_URI",
    "MONGO_URL",    "POSTGRES_URL",   "MYSQL_URL",  "AMQP_URL",   "RABBITMQ_URL", "NEXTAUTH_URL",
    "APP_URL",      "BASE_URL",       "SITE_URL",   "PUBLIC_URL", "FRONTEND_URL", "BACKEND_URL",
    "API_URL",      "SMTP_HOST",      "SMTP_PORT",  "SMTP_USER",  "DB_HOST",      "DB_PORT",
    "DB_USER",      "DB_NAME",        "REDIS_HOST", "REDIS_PORT",
};

constexpr std::array<std::string_view, 9> kCredentialSuffixes = {
    "KEY", "TOKEN", "SECRET", "PASSWORD", "PASS", "PASSPHRASE", "SID", "CONNECTION_STRING", "DSN",
};

constexpr std::array<std::string_view, 12> kRoutingWords = {
    "REGISTRY", "REGISTRIES", "MIRROR",       "MIRRORS",  "ENDPOINT", "INDEX",
    "REPO",     "REPOSITORY", "REPOSITORIES", "DOWNLOAD", "CDN",      "PROXY",
};

constexpr std::array<std::string_view, 28> kCloudCredentialPatterns = {
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_SECURITY_TOKEN",
    "AWS_PROFILE",
    "AWS_DEFAULT_PROFILE",
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AWS_BEARER_TOKEN_BEDROCK",
    "AWS_ROLE_ARN",
    "AWS_ROLE_SESSION_NAME",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_CONFIG_FILE",
    "AWS_CONTAINER_*",
    "AWS_ENDPOINT_URL*",
    "CLOUD_ML_REGION",
    "VERTEX_REGION_*",
    "AZURE_CLIENT_ID",
    "AZURE_CLIENT_SECRET",
    "AZURE_TENANT_ID",
    "AZURE_CLIENT_CERTIFICATE_PATH",
    "AZURE_CLIENT_CERTIFICATE_PASSWORD",
    "AZURE_USERNAME",
    "AZURE_PASSWORD",
    "AZURE_FEDERATED_TOKEN_FILE",
    "AZURE_AUTHORITY_HOST",
    "AZURE_OPENAI_ENDPOINT",
};

constexpr std::array<std::string_view, 4> kGitHubTokenPatterns = {
    "GH_TOKEN",
    "GITHUB_TOKEN",
    "GH_ENTERPRISE_TOKEN",
    "GITHUB_ENTERPRISE_TOKEN",
};

// One compiled matcher for a pattern list.
class PatternList {
 public:
  template <size_t N>
  explicit PatternList(const std::array<std::string_view, N>& words) {
    std::string expr;
    for (std::string_view w : words) {
      if (!expr.empty()) expr += '|';
      size_t start = 0;
      for (size_t star = w.find('*'); star != std::string_view::npos; star = w.find('*', start)) {
        expr += RE2::QuoteMeta(w.substr(start, star - start));
        expr += "[A-Z0-9_]*";
        start = star + 1;
      }
      expr += RE2::QuoteMeta(w.substr(start));
    }
    re_ = std::make_unique<RE2>("(?:" + expr + ")");
  }

  bool Matches(std::string_view name) const { return RE2::FullMatch(name, *re_); }

 private:
  std::unique_ptr<RE2> re_;
};

struct NameLists {
  std::set<std::string, std::less<>> credential_names;
  std::set<std::string, std::less<>> cloud_project_names;
  PatternList always_credential{kAlwaysCredentialPatterns};
  PatternList package_index{kPackageIndexPatterns};
  PatternList never_given{kNeverGivenPatterns};
  PatternList endpoint{kEndpointPatterns};
  PatternList connection{kConnectionPatterns};
  PatternList cloud_credential{kCloudCredentialPatterns};
  PatternList github_token{kGitHubTokenPatterns};

  NameLists() {
    credential_names.insert(kAgentOwnKeys.begin(), kAgentOwnKeys.end());
    credential_names.insert(kModelServiceKeys.begin(), kModelServiceKeys.end());
    for (const ProviderEntry& p : BuiltinProviders()) {
      credential_names.insert(p.env_keys.begin(), p.env_keys.end());
    }
    for (const KeyService& k : KeyServices()) credential_names.emplace(k.env);
    credential_names.insert(kOtherAgentKeys.begin(), kOtherAgentKeys.end());
    cloud_project_names.insert(kCloudProjectNames.begin(), kCloudProjectNames.end());
  }
};

// Built once, never changed.
const NameLists& lists() {
  static const NameLists l;
  return l;
}

bool endsWithCredentialSuffix(std::string_view name) {
  for (std::string_view s : kCredentialSuffixes) {
    if (name.size() > s.size() && name.ends_with(s) && name[name.size() - s.size() - 1] == '_') {
      return true;
    }
  }
  return false;
}

// A name routes elsewhere when one of its "_"-separated parts is a routing
// word, unless it ends in a credential suffix.
bool routesElsewhere(std::string_view name) {
  if (endsWithCredentialSuffix(name)) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('_', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (std::ranges::find(kRoutingWords, part) != kRoutingWords.end()) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool isCredentialName(std::string_view name) {
  const NameLists& l = lists();
  return l.credential_names.contains(name) || l.cloud_project_names.contains(name);
}

// Capitals by the simple per-character mapping; bytes that are not UTF-8
// are kept as they are.
std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    if (IsBadByte(r)) {
      out += s[i];
    } else {
      AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.value))));
    }
    i += r.width;
  }
  return out;
}

std::set<std::string> envNamesUpper(const EnvList& env) {
  std::set<std::string> names;
  for (const std::string& entry : env) names.insert(upper(EnvName(entry)));
  return names;
}

}  // namespace

SecretNameAnswer SecretNameVerdict(std::string_view name) {
  static const RE2 shape("[A-Z][A-Z0-9_]{0,127}");
  if (!RE2::FullMatch(name, shape)) return {SecretVerdict::kRefused, kSecretNameShape};
  const NameLists& l = lists();
  if (isCredentialName(name) || l.always_credential.Matches(name)) {
    return {SecretVerdict::kCredential, {}};
  }
  if (!l.package_index.Matches(name)) {
    if (l.never_given.Matches(name)) return {SecretVerdict::kRefused, kSecretNameNeverGiven};
    if (!l.endpoint.Matches(name) && !routesElsewhere(name)) {
      if (endsWithCredentialSuffix(name) || l.connection.Matches(name)) {
        return {SecretVerdict::kCredential, {}};
      }
    }
  }
  return {SecretVerdict::kPersonDecides, kSecretNamePersonDecides};
}

bool ValidSecretName(std::string_view name) {
  return SecretNameVerdict(name).verdict != SecretVerdict::kRefused;
}

std::optional<Secrets> DeliverableSecrets(const Secrets& secrets) {
  Secrets out;
  for (const auto& [name, value] : secrets) {
    if (ValidSecretName(name) && value.find('\0') == std::string::npos) out.emplace(name, value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Secrets> AgentSecretsFor(std::string_view provider, const Secrets& secrets) {
  const NameLists& l = lists();
  bool drop_cloud = provider == "claude";
  if (!drop_cloud) {
    std::optional<ProviderEntry> p = LookupProvider(provider);
    drop_cloud = p && p->kind == kKindACP;
  }
  bool drop_github = provider == "github-copilot-cli";
  Secrets out;
  for (const auto& [name, value] : secrets) {
    if (isCredentialName(name)) continue;
    if (drop_cloud && l.cloud_credential.Matches(name)) continue;
    if (drop_github && l.github_token.Matches(name)) continue;
    out.emplace(name, value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

EnvList SecretEnv(const EnvList& env, const Secrets& secrets) {
  std::optional<Secrets> deliverable = DeliverableSecrets(secrets);
  if (!deliverable) return env;
  std::set<std::string> taken = envNamesUpper(env);
  EnvList out;
  // The table is ordered by name, which is the byte order asked for.
  for (const auto& [name, value] : *deliverable) {
    if (!taken.contains(upper(name))) out.push_back(name + "=" + value);
  }
  if (out.empty()) return env;
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

std::vector<std::string> ShadowedSecrets(const EnvList& env, const Secrets& secrets) {
  std::vector<std::string> out;
  std::optional<Secrets> deliverable = DeliverableSecrets(secrets);
  if (!deliverable) return out;
  std::set<std::string> taken = envNamesUpper(env);
  for (const auto& [name, value] : *deliverable) {
    if (taken.contains(upper(name))) out.push_back(name);
  }
  return out;
}

}  // namespace varnel::link
