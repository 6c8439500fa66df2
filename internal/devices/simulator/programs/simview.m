// simview
