#include "http/api.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>

#include "core/log.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/audit.hpp"
#include "http/auth.hpp"
#include "http/error_reply.hpp"
#include "http/rights.hpp"
#include "http/rights_check.hpp"

namespace http {

AppState make_app_state(std::shared_ptr<storage::Pool> pool, bool single_user) {
  AppState state;
  state.pool = std::move(pool);
  state.login_limiter = new_rate_limiter(5, 15);
  state.heavy_op_limiter = new_rate_limiter(20, 5);
  state.own_password_limiter = new_rate_limiter(5, 15);
  state.second_factor_limiter = new_rate_limiter(5, 15);
  state.process_started_at = core::now();
  state.single_user = single_user;
  return state;
}

// The trusted proxies as last read, for the io thread's question at every accept.
struct Api::Proxies {
  std::mutex mutex;
  std::shared_ptr<const TrustedProxies> list = std::make_shared<const TrustedProxies>();  // under mutex
  std::atomic<std::int64_t> read_at_ms{0};  // 0: never read
};

Api::Api(Router routes, Pipeline pipeline, std::shared_ptr<AuditWriter> audit_writer,
         std::shared_ptr<const AppState> state, Pipeline head_refusals)
    : routes_(std::move(routes)),
      pipeline_(std::move(pipeline)),
      head_refusals_(std::move(head_refusals)),
      audit_writer_(std::move(audit_writer)),
      state_(std::move(state)),
      proxies_(std::make_shared<Proxies>()) {}

void Api::refresh_proxies() const {
  if (!state_ || !state_->pool) return;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t read_at = proxies_->read_at_ms.load();
  if ((read_at != 0 && now - read_at < 1'000) || !proxies_->read_at_ms.compare_exchange_strong(read_at, now)) return;
  auto list = trusted_proxies(*state_->pool);
  std::lock_guard lock(proxies_->mutex);
  proxies_->list = std::move(list);
}

std::shared_ptr<const TrustedProxies> Api::proxies() const {
  std::lock_guard lock(proxies_->mutex);
  return proxies_->list;
}

bool Api::is_trusted_proxy(std::string_view peer) const { return proxies()->contains(peer); }

std::string Api::forwarded_client_key(const Request& head) const {
  return address_key(client_address(head, *proxies()));
}

Api::~Api() {
  if (audit_writer_) audit_writer_->close();
}

void Api::flush_audit() const {
  if (audit_writer_) audit_writer_->flush();
}

Response run_handler(const Handler& handler, Request& request) {
  try {
    auto result = handler(request);
    if (!result) return error_response(result.error());
    return std::move(result).value();
  } catch (const std::exception& e) {
    return error_response(core::DomainError::internal("Handler failed", {e.what()}));
  } catch (...) {
    return error_response(core::DomainError::internal("Handler failed with an unknown exception"));
  }
}

bool Api::waits_for_caller(const Request& head) const {
  return routes_.waits_for_caller(head.method, head.path, unrouted_needs_credentials(head.path));
}

std::optional<Response> Api::handle(Request& request) const {
  refresh_proxies();
  auto match = routes_.match(request.method, request.path);
  if (match.outcome == Router::Match::Outcome::NotFound && !unrouted_needs_credentials(request.path)) {
    return std::nullopt;
  }
  // The layers see the route's rights and path values: the company of a route may be in its path.
  // A path that no route has carries none: authentication checks it as signed in.
  request.rights = match.rights;
  request.path_params = std::move(match.params);
  const Terminal terminal = [&match](Request& inner) {
    if (match.outcome == Router::Match::Outcome::NotFound) return Response::empty(404);
    if (match.outcome == Router::Match::Outcome::MethodNotAllowed) {
      Response refused = Response::empty(405);
      refused.headers.set("allow", match.allow);
      return refused;
    }
    Response response = run_handler(*match.handler, inner);
    // A route whose rights are checked after decoding must have had them checked before it
    // answered success: a handler that forgot to admit its company would otherwise act without
    // any permission check at all.
    if (response.status >= 200 && response.status < 300 && inner.caller && match.rights != nullptr &&
        match.rights->checked_after_decoding() && !inner.caller->admitted) {
      core::log::error("{} {} answered without admitting its company", inner.method_text, inner.path);
      return error_response(core::DomainError::internal("Route answered without checking its rights"));
    }
    return response;
  };
  return pipeline_.run(request, terminal);
}

namespace {

// The head announces a body of at most the small cap (or none), not in chunks.
bool small_body(const Request& head) {
  if (head.header("transfer-encoding")) return false;
  const auto length = head.header("content-length");
  if (!length) return true;
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), bytes);
  return error == std::errc() && end == length->data() + length->size() && bytes <= kPublicBodySizeMaxBytes;
}

}  // namespace

HeadAdmission Api::admit_head(Request& head) const {
  auto match = routes_.match(head.method, head.path);
  if (match.outcome == Router::Match::Outcome::MethodNotAllowed) {
    // Nothing of the body is needed for the answer: the layers and the 405 run on the head alone.
    if (auto answer = handle(head)) return {.refusal = std::move(*answer)};
    return {.refusal = Response::empty(404)};
  }
  // A path that no route has needs its caller known first where it is under /api/v1/ and not
  // public: its refusal without credentials is given now, and with them its body is read under
  // its small cap and answered 404 by handle().
  const bool unrouted = match.outcome == Router::Match::Outcome::NotFound;
  if (unrouted && !unrouted_needs_credentials(head.path)) return {};
  // A route that takes no place needs its caller known first only when it needs credentials.
  const bool takes_place = match.large_body != nullptr || match.large_reply;
  if (!unrouted && !takes_place && match.rights->kind() == Rights::Kind::Public) return {};
  refresh_proxies();
  HeadAdmission admission;
  if (match.large_body != nullptr) admission.large_body = *match.large_body;
  admission.large_reply = match.large_reply;
  if (!state_) return admission;
  head.rights = match.rights;
  head.path_params = std::move(match.params);
  const auto refuse = [&](Response refused) {
    const Terminal given = [&refused](Request&) { return std::move(refused); };
    Response answer = head_refusals_.run(head, given);
    add_security_headers(answer);
    return HeadAdmission{.refusal = std::move(answer)};
  };
  const auto failed = [&](std::string_view what, const core::DomainError& error) {
    core::log::error("{} of {} {} failed: {}", what, head.method_text, head.path, error.display());
    return HeadAdmission{.refusal = Response::empty(500)};
  };
  if (auto refused = check_head(*state_, head)) return refuse(std::move(*refused));
  if (!head.caller) {
    // Without a session the caller is its address: the client's, where a trusted proxy forwards it.
    admission.holder.caller = "ip " + address_key(client_address(head, *trusted_proxies(*state_->pool)));
    return admission;
  }
  // A route whose company comes with the body checks its keys once the body is decoded. Its body,
  // and a large body of any route that checks them after decoding, is taken only from a caller
  // who holds one of them somewhere, so that it is not read nor held for a refusal that could
  // have been given now: a caller without the key, signed in from a few addresses, once held the
  // readers' memory whole with bookings sent at the least pace. A body of at most the small cap
  // costs little to read and keeps the route's own answer (a company the caller may not address
  // named in it is refused as such). A path no route has declares no rights: its body goes under
  // the small cap to its 404.
  const Rights* rights = head.rights;
  const bool company_with_body =
      rights != nullptr && (rights->company() == CompanySource::Body || rights->company() == CompanySource::BodyOnly);
  if (rights != nullptr && rights->kind() == Rights::Kind::Key && rights->checked_after_decoding() &&
      ((company_with_body && !small_body(head)) || match.large_body != nullptr)) {
    auto holds = holds_key_somewhere(*state_, *head.caller, rights->keys());
    if (!holds) return failed("Checking the keys", holds.error());
    if (!*holds) return refuse(error_response(core::DomainError::validation("error.permission_denied")));
  }
  head.caller->head_checked = true;
  admission.holder = Holder{.caller = "user " + head.caller->user_id, .company = head.caller->company};
  if (!takes_place) return admission;
  auto administrator = holds_admin_key(*state_, *head.caller);
  if (!administrator) return failed("Checking the administrator's keys", administrator.error());
  admission.holder.reserve = *administrator;
  if (admission.holder.company.empty()) admission.holder.company = company_at_head(head);
  admission.holder.pooled = admission.holder.company.empty();
  // A pooled place counts against the companies of its caller as well; read only for such a
  // place, which a booking never takes.
  if (admission.holder.pooled && !admission.holder.reserve) {
    auto companies = caller_companies(*state_, *head.caller);
    if (!companies) return failed("Reading the caller's companies", companies.error());
    admission.holder.companies = std::move(*companies);
  }
  return admission;
}

// The company a head names for a route whose company it does not check (one that comes with the
// body, or none): the query's `company_id` where the caller may address it (the head's check has
// refused any other), else the company the caller's API key is bound to; empty when neither.
std::string Api::company_at_head(const Request& head) {
  const Caller& caller = *head.caller;
  auto query = decode::decode_query<decode::CompanyQuery>(head.query);
  if (query && query->company_id) {
    std::string named = decode::company_or_default(query->company_id);
    if (caller.reaches(named)) return named;
  }
  return caller.api_key_company_id;
}

std::shared_ptr<Api> build_router(std::shared_ptr<const AppState> state, Router areas, CorsPolicy cors) {
  forget_known_sessions();
  auto writer = std::make_shared<AuditWriter>(state->pool);
  std::vector<Layer> layers;
  layers.push_back(security_headers_layer());
  layers.push_back(request_logging_layer());
  layers.push_back(cors_layer(cors));
  // A refusal at admission is authentication's: it goes out through the layers outside it.
  Pipeline head_refusals(layers);
  layers.push_back(auth_layer(state));
  layers.push_back(audit_layer(writer));
  return std::make_shared<Api>(std::move(areas), Pipeline(std::move(layers)), std::move(writer), std::move(state),
                               std::move(head_refusals));
}

std::shared_ptr<Api> build_router(std::shared_ptr<const AppState> state, Router areas) {
  return build_router(std::move(state), std::move(areas), CorsPolicy::from_environment());
}

void admit_through(std::shared_ptr<const Api> api, ServerOptions& options) {
  options.needs_admission = [api](const Request& head, bool body_complete) {
    return api->needs_admission(head, body_complete);
  };
  options.admit_head = [api](Request& head) { return api->admit_head(head); };
  options.peer_is_proxy = [api](std::string_view peer) { return api->is_trusted_proxy(peer); };
  options.forwarded_client = [api](const Request& head) { return api->forwarded_client_key(head); };
  options.waits_for_caller = [api](const Request& head) { return api->waits_for_caller(head); };
  options.body_size_max_of = [api](const Request& head, bool body_to_come) {
    return api->body_size_max(head, body_to_come);
  };
}

Application api_application(std::shared_ptr<const Api> api) {
  return [api = std::move(api)](Request& request) {
    if (auto response = api->handle(request)) return std::move(*response);
    return Response::empty(404);
  };
}

}  // namespace http
