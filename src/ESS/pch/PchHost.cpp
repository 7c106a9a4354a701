// The object that builds the component libraries' precompiled header; never linked.
