"""Client library for brushless servo actuators that speak the VLX protocol."""
