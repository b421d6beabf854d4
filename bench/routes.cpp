// What finding a request's route costs against the whole route table, as every request pays it
// on its worker before the layers run: a booking (a literal path deep in the table), a record by
// its number (a parameter segment), a path that no route has, and a method the path does not take.
#include <memory>
#include <string>

#include "app/routes.hpp"
#include "support.hpp"

namespace {

struct Case {
  http::Method method;
  const char* path;
};

constexpr Case kCases[] = {
    {http::Method::Post, "/api/v1/journals/book"},
    {http::Method::Get, "/api/v1/transactions/4711"},
    {http::Method::Get, "/api/v1/no/such/route"},
    {http::Method::Delete, "/api/v1/journals/book"},
};

void BM_MatchOverTheRouteTable(benchmark::State& state) {
  const auto app_state = std::make_shared<const http::AppState>();
  const http::Router routes = app::build_api_routes(app_state);
  const Case& c = kCases[state.range(0)];
  for (auto _ : state) {
    auto match = routes.match(c.method, c.path);
    benchmark::DoNotOptimize(match);
  }
  state.SetLabel(std::string(http::method_name(c.method)) + " " + c.path + " among " +
                 std::to_string(routes.size()) + " routes");
}
BENCHMARK(BM_MatchOverTheRouteTable)->DenseRange(0, 3)->ArgName("path");

}  // namespace

BENCHMARK_MAIN();
