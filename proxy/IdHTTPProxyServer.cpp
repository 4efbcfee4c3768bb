// The proxy component lands here.
