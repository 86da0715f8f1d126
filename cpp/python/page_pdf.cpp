// `Page.pdf`: the page printed to PDF bytes, also written to a file when a path is given.
//
// Bound as the private static `Engine._page_pdf(page, *, path=None)`, which
// `tamberlind.async_api.Page.pdf` calls, until it joins `Page`'s own method table.
#include "python/page_pdf.hpp"
#include "python/page_ops.hpp"

namespace tamberlind::python {
namespace {

runtime::Task<Outcome> pdf_work(std::shared_ptr<PageSlot> slot, std::optional<std::string> path) {
  std::string document;
  {
    runtime::RwLock::ReadGuard guard = co_await slot->lock.read();
    if (!slot->lease) co_return failure("Error", "page closed");
    const core::PageLease& lease = *slot->lease;
    // Printing lays the whole document out again: it gets the navigation limit, not the
    // action limit.
    auto printed = co_await lease.page().pdf(lease.config().navigation_timeout);
    if (!printed) co_return failure(printed.error());
    document = std::move(*printed);
  }
  co_return co_await png_result(std::move(document), std::move(path));
}

}  // namespace

PyObject* page_pdf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"page", "path"};
  PyObject* a[2];
  if (!bind("_page_pdf", args, nargs, kwnames, kNames, 1, 1, a)) return nullptr;
  PyObject* module = current_module();
  if (module == nullptr) return nullptr;
  const State& st = state_of(module);
  const int is_page = PyObject_IsInstance(a[0], reinterpret_cast<PyObject*>(st.type(Class::Page)));
  if (is_page < 0) return nullptr;
  if (is_page == 0) {
    PyErr_Format(PyExc_TypeError, "_page_pdf() argument 'page' must be Page, not %s",
                 type_name(a[0]).c_str());
    return nullptr;
  }
  std::optional<std::string> path;
  if (!read_optional_path(a[1], "pdf", "path", path)) return nullptr;
  return submit(module, pdf_work(page_slot_of(a[0]), std::move(path)));
}

}  // namespace tamberlind::python
