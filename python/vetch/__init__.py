"""vetch: read and analyse binary particle files."""
