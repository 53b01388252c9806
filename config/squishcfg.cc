// Squish configuration.
