# The extension module's classes arrive with the page pool; the module is importable today.
