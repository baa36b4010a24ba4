// Keeps support libraries non-empty while a program has no fakes yet.
