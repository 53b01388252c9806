// String helpers.
